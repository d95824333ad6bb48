#pragma once

#include <memory>
#include <vector>

#include "cloud/link_schedule.hpp"

namespace boost::asio::ssl {
class context;
}

namespace nimbrel {

// Every number the cloud link works by, with the reason beside it. Seconds throughout.
struct CloudLinkSettings {
  // An open claim is polled at the service's pace while a person is likely at the keyboard,
  // then ever more rarely, so that a forgotten code costs the service next to nothing.
  std::vector<PollStep> pollSchedule = kDefaultPollSchedule;
  // A claim whose answer names no lifetime ("expires_in") lasts as long as the service's codes.
  double claimLifetime = 600;
  // A failed enrolment is tried again after this, doubling up to 300 s (nextEnrolRetry): a
  // service that is down is not hammered, one that comes back is seen soon.
  double firstEnrolRetry = 5;
  // A relay token is renewed this long before it runs out, so that no reconnect presents one
  // that expires on the way.
  double tokenRefreshMargin = 600;
  // However long a rate limit's Retry-After asks for, the host is back within this.
  double maxRetryAfter = 900;
  // A control connection that closed for no particular reason (the relay restarted, the network
  // blinked) is opened again after this; the back-off goes on from it if that fails too.
  double shortPause = 1;
  // Another connection with this host's identity taking its place (4409) this many times within
  // `conflictWindow` means two computers run one identity (a copied configuration). Taking the
  // place back at once would make them push each other out for ever, so from then on this one
  // waits `conflictHoldOff` before each try (a kick still ends the wait at once). A single
  // 4409, a host reconnecting over its own stale connection, is the normal case.
  int conflictsToHoldOff = 3;
  double conflictWindow = 60;
  double conflictHoldOff = 30;
  // A relay that has not completed a WebSocket upgrade by then is not coming.
  double openTimeout = 15;
  // The relay drops a control connection that is silent for 40 s: a ping this often keeps it,
  // and one not answered within `pingTimeout` means the connection is gone.
  double keepAliveInterval = 15;
  double pingTimeout = 20;
  // Relayed session sockets being opened at once; announcements beyond are refused, so that
  // whoever speaks for the relay cannot make the host open sockets without end. The relay
  // allows eight sessions per host.
  int maxSessionDials = 8;
  std::shared_ptr<boost::asio::ssl::context> tls;  // for wss; the system's CA store when null
};

}  // namespace nimbrel
