#pragma once

// The cloud link's decisions as a machine without I/O: told what the last action brought, it
// says what to do next (read the configuration, enrol, poll, get a relay token, open or hold the
// relay, sleep, wait for a kick, stop) and what to tell the controller and the log first.
// CloudLink::run() only performs the actions, so every sequence of rounds, pauses and
// back-offs can be tested without sockets or clocks.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud/cloud_api.hpp"
#include "cloud/cloud_status.hpp"
#include "cloud/link_schedule.hpp"
#include "cloud/link_settings.hpp"

namespace nimbrel {

// What the link needs of the host's configuration, read at the top of every round.
struct CloudIdentity {
  std::string hostID;
  std::string name;
  std::string hostToken;
  bool enrolled = false;
};

// What an action brought.
namespace link_event {
struct Started {};
struct ConfigRead {
  CloudIdentity identity;
};
struct ClaimOffered {
  boost::json::object answer;  // the enrolment's answer: "code", "poll_token", …
};
struct EnrolFailed {
  // Set when the call was refused before it was sent (a bad or insecure API address): why.
  std::string refusal;
};
struct ClaimPolled {
  CloudAPI::PollState state;
  boost::json::object answer;  // claimed: "host_id", "host_token", "account"
};
struct PollFailed {};
struct TokenGranted {
  CloudAPI::RelayCredentials credentials;
};
struct TokenRateLimited {
  std::optional<double> retryAfter;
};
struct TokenRejected {};  // 401: the host token is no longer valid
struct TokenFailed {};
struct RelayNotDialled {};   // no transport for the relay's URL
struct RelayUnreachable {};  // the control connection did not open
struct RelayOpened {};
struct RelayClosed {
  std::optional<std::uint16_t> code;  // the relay's close code, when it sent one
};
struct Slept {};
struct Waited {
  bool nudged = false;  // a kick ended the wait
};
}  // namespace link_event

using LinkEvent =
    std::variant<link_event::Started, link_event::ConfigRead, link_event::ClaimOffered,
                 link_event::EnrolFailed, link_event::ClaimPolled, link_event::PollFailed,
                 link_event::TokenGranted, link_event::TokenRateLimited, link_event::TokenRejected,
                 link_event::TokenFailed, link_event::RelayNotDialled, link_event::RelayUnreachable,
                 link_event::RelayOpened, link_event::RelayClosed, link_event::Slept,
                 link_event::Waited>;

// What the link tells the controller (its callbacks) or the log before its next action.
namespace link_notice {
struct Status {
  CloudStatus status;
};
struct ClaimCode {
  std::optional<std::string> code;  // nothing: no code to show
};
struct Enrolled {
  std::string cloudID;
  std::string hostToken;
  std::string account;
};
struct Removed {};
struct Log {
  std::string line;
};
}  // namespace link_notice

using LinkNotice = std::variant<link_notice::Status, link_notice::ClaimCode, link_notice::Enrolled,
                                link_notice::Removed, link_notice::Log>;

struct LinkAction {
  enum class Kind {
    startRound,  // forget the kicks so far, read the configuration -> ConfigRead
    readConfig,  // -> ConfigRead
    enroll,      // a claim code for `identity` -> ClaimOffered | EnrolFailed
    poll,        // the claim with poll token `token` -> ClaimPolled | PollFailed
    fetchToken,  // a relay token for `identity` -> TokenGranted | TokenRateLimited |
                 //   TokenRejected | TokenFailed
    openRelay,   // the control connection to `url` with relay token `token` -> RelayOpened |
                 //   RelayUnreachable | RelayNotDialled
    holdRelay,   // serve the open control connection (session sockets under `url`, with
                 //   `token`) until it closes -> RelayClosed
    sleep,       // `seconds`, ended early only by a stop -> Slept
    waitNudge,   // `seconds`, ended early by a kick -> Waited
    done,        // the link has stopped
  };
  Kind kind = Kind::done;
  std::vector<LinkNotice> notices;  // to make first, in order
  CloudIdentity identity;
  std::string url;
  std::string token;
  double seconds = 0;
};

// One link's decisions. Not thread-safe: the link's strand owns it.
class LinkMachine {
 public:
  explicit LinkMachine(CloudLinkSettings settings) : settings_(std::move(settings)) {}

  // The action after `event`, which must be what the previous action brings (Started first).
  // `now` is the link's clock (uptime seconds). Throws std::logic_error for an event that does
  // not answer the previous action.
  LinkAction next(const LinkEvent& event, double now);

  // The link is stopping: the machine ends at the next point where a round may end. What it
  // would tell meanwhile is still told (the link silences its callbacks itself).
  void stop() { stopped_ = true; }

 private:
  enum class Phase {
    idle,            // before Started
    roundConfig,     // startRound
    enrolConfig,     // readConfig, inside the enrolment
    enrolling,       // enroll
    enrolPause,      // sleep after a failed enrolment
    beforePoll,      // sleep before a poll
    polling,         // poll
    fetchingToken,   // fetchToken
    opening,         // openRelay
    holding,         // holdRelay
    rateLimitPause,  // sleep after a rate-limited token
    waiting,         // waitNudge after a round
    done,
  };
  struct Claim {
    std::string pollToken;
    std::optional<double> interval;
    double start = 0;
    double deadline = 0;
  };
  struct Grant {
    std::string hostToken;  // the host token it was obtained with
    std::string url;
    std::string token;
    double expires = 0;
  };
  using Notices = std::vector<LinkNotice>;

  LinkAction on(const link_event::Started&);
  LinkAction on(const link_event::ConfigRead& event);
  LinkAction on(const link_event::ClaimOffered& event);
  LinkAction on(const link_event::EnrolFailed& event);
  LinkAction on(const link_event::ClaimPolled& event);
  LinkAction on(const link_event::PollFailed&);
  LinkAction on(const link_event::TokenGranted& event);
  LinkAction on(const link_event::TokenRateLimited& event);
  LinkAction on(const link_event::TokenRejected&);
  LinkAction on(const link_event::TokenFailed&);
  LinkAction on(const link_event::RelayNotDialled&);
  LinkAction on(const link_event::RelayUnreachable&);
  LinkAction on(const link_event::RelayOpened&);
  LinkAction on(const link_event::RelayClosed& event);
  LinkAction on(const link_event::Slept&);
  LinkAction on(const link_event::Waited& event);

  // The top of the link's loop, and of the enrolment's.
  LinkAction nextRound(Notices notices = {});
  LinkAction nextEnrolStep(Notices notices = {});
  LinkAction sleepBeforePoll(Notices notices);
  LinkAction relayRound(const CloudIdentity& identity);
  LinkAction openRelay();
  LinkAction afterRound(RoundResult result, std::optional<double> retryAfter, Notices notices);
  // After a 4409: whether another computer keeps taking this host's place.
  bool noteConflict(Notices& notices);

  LinkAction act(Phase phase, LinkAction::Kind kind, Notices notices = {});
  LinkAction finish(Notices notices = {});
  void expect(std::initializer_list<Phase> phases, const char* event) const;

  const CloudLinkSettings settings_;
  Phase phase_ = Phase::idle;
  bool stopped_ = false;
  double now_ = 0;  // of the event being handled

  double backoff_ = 1;
  double waitedFor_ = 0;  // the wait in progress
  double enrolRetry_ = 0;
  bool refusalLogged_ = false;
  std::optional<Claim> claim_;

  CloudIdentity round_;  // the identity of the relay round in progress
  std::optional<Grant> grant_;
  bool grantReused_ = false;
  std::vector<double> conflicts_;  // times of 4409 closes in a row
  bool conflictLogged_ = false;
  bool holdOff_ = false;
};

}  // namespace nimbrel
