/*
 * Wires the service together and runs its life cycle. start binds the Listener, builds the
 * CloudApi with callbacks that read the Relay, joins the cluster when one is configured, and
 * starts the housekeeping coroutine. Housekeeping wakes on the strand, runs store chores on the
 * single worker thread through choresOnWorker, and back on the strand cuts off the hosts it
 * reports. stop and replaceTls post onto the strand. stop marks LiveWork as stopping and closes
 * the listener and relay sockets; finishStop then calls the caller's callback once, when live work
 * ends or the stop timer fires.
 */
#include "cloud_server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "async/await_on.hpp"
#include "async/task_completion.hpp"
#include "async/timeout.hpp"
#include "base/clock.hpp"
#include "cloud_server/cloud_api.hpp"
#include "cloud_server/event_log.hpp"
#include "cloud_server/listener.hpp"
#include "cloud_server/postgres_listener.hpp"
#include "cloud_server/relay_cluster.hpp"
#include "cloud_server/request.hpp"
#include "cloud_server/service_context.hpp"
#include "cloud_server/sql_store.hpp"

namespace nimbrel::cloud {

using boost::system::error_code;

std::shared_ptr<CloudServer> CloudServer::create(asio::any_io_executor executor,
                                                 std::unique_ptr<Store> store, Options options) {
  // The Private tag means only create can construct the server, so it is always owned by a
  // shared_ptr and shared_from_this works in start, stop and housekeeping.
  return std::make_shared<CloudServer>(Private{}, std::move(executor), std::move(store),
                                       std::move(options));
}

CloudServer::CloudServer(Private, asio::any_io_executor executor, std::unique_ptr<Store> store,
                         Options options)
    : store_(std::move(store)),
      options_(std::move(options)),
      context_(std::make_unique<ServiceContext>(
          asio::make_strand(executor), options_.limits, options_.tls,
          options_.now ? options_.now : std::function<double()>(systemSeconds))),
      housekeepingTimer_(context_->strand),
      stopTimer_(context_->strand) {}

CloudServer::~CloudServer() {
  // Store work still queued finishes before the store goes.
  context_->worker.join();
}

std::shared_ptr<ServiceContext> CloudServer::service() {
  // The aliasing constructor points at the context but shares the server's ownership, so anything
  // holding the context keeps the whole server alive.
  return std::shared_ptr<ServiceContext>(shared_from_this(), context_.get());
}

RelayStats CloudServer::relayStats() const {
  return context_->relay.stats();
}

void CloudServer::start() {
  const auto where = parseListenAddress(options_.listen);
  if (!where) {
    throw std::runtime_error("cannot listen on \"" + options_.listen +
                             "\": give ADDRESS:PORT, an IPv6 address in brackets");
  }
  // make_address cannot fail here, because parseListenAddress already accepted the same text.
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(where->address), where->port);
  auto listener = std::make_shared<Listener>(*context_, endpoint, options_.listen,
                                             options_.proxyProtocol);
  // The port is read after binding, so a listen port of 0 yields the port the system chose.
  port_ = listener->port();
  // Relay URLs name the port the service got, when no public URL says otherwise.
  const std::string host = endpoint.address().is_v6() ? "[" + where->address + "]" : where->address;
  Relay* relay = &context_->relay;
  CloudApi::Settings settings{options_.limits, options_.publicUrl,
                              host + ":" + std::to_string(port_.load()), context_->now,
                              [relay](const std::string& id) { return relay->isOnline(id); }};
  settings.instanceId = options_.instanceId;
  settings.sessions = [relay] {
    std::vector<SessionSummary> out;
    // since is on the uptime clock, so now - since is how many seconds the session has been open.
    const double now = uptimeSeconds();
    for (const auto& s : relay->sessionList()) {
      out.push_back({s.sid, s.hostId, now - s.since, s.toHost, s.toClient});
    }
    return out;
  };
  settings.addRelayFigures = [relay](MetricsSnapshot& figures) {
    const RelayStats stats = relay->stats();
    figures.hostsOnline = stats.controls;
    figures.sessionsOpen = stats.sessions;
    figures.sessionsEnded = stats.sessionsEnded;
    figures.bytesToHosts = stats.bytesToHosts;
    figures.bytesToClients = stats.bytesToClients;
  };
  settings.metrics = &context_->metrics;
  settings.clustered = clustered();
  context_->api = std::make_unique<CloudApi>(*store_, std::move(settings));
  if (clustered()) {
    joinCluster(*context_, *store_, options_.instanceId);
    ServiceContext* context = context_.get();
    clusterListener_ = std::make_unique<PostgresListener>(
        options_.clusterStore, kRelayChannel,
        [context, instanceId = options_.instanceId](const std::string& text) {
          // Each notification is posted onto the strand, so hearCluster touches the relay there
          // whichever thread the callback comes on.
          asio::post(context->strand, [context, instanceId, text] {
            hearCluster(*context, instanceId, text);
          });
        });
  }
  listener_ = listener;
  listener->start(service());
  spawnLogged(context_->strand, housekeeping(), "housekeeping");
}

asio::awaitable<void> CloudServer::housekeeping() {
  // self keeps the server alive across every co_await of the loop.
  auto self = shared_from_this();
  ServiceContext& service = *context_;
  while (!service.live.stopping()) {
    housekeepingTimer_.expires_after(timeoutDuration(service.limits.externalChangeInterval));
    // as_tuple turns the cancel from stop into a value instead of an exception; the stopping check
    // below then ends the loop.
    co_await housekeepingTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (service.live.stopping()) break;
    const double now = service.now();
    std::vector<SharedSession> sessions;
    if (clustered()) {
      const double uptime = uptimeSeconds();
      for (const auto& s : service.relay.sessionList()) {
        // Turns the uptime-based start into seconds since the epoch. For example, with now 1000,
        // uptime 50 and since 20, the session opened 30 s ago, at 970.
        sessions.push_back({s.sid, options_.instanceId, s.hostId, now - (uptime - s.since),
                            s.toHost, s.toClient});
      }
    }
    // The connected hosts are copied on the strand, so the worker reads a snapshot and never the
    // relay itself.
    std::function<Chores()> work = [this, connected = service.relay.connectedHosts(),
                                     sessions = std::move(sessions), now] {
      return choresOnWorker(connected, sessions, now);
    };
    Chores chores;
    {
      // A stop waits for a chore under way: its completion comes back to this strand, which
      // must still exist then (and the server must not be let go on the worker's thread).
      const auto busy = service.live.hold();
      try {
        // A failing chore is logged and leaves chores empty, so no one is cut off that round and
        // the loop goes on.
        chores = co_await blockingOn(service.worker.get_executor(), std::move(work));
      } catch (const std::exception& e) {
        logEvent(LogLevel::error, std::string("housekeeping failed: ") + e.what());
      }
    }
    // A stop may have started while the chore ran; in that case the loop ends without acting on
    // the results.
    if (service.live.stopping()) break;
    for (const auto& hostId : chores.removed) {
      service.relay.cutOff(hostId, close_code::removed, "removed");
    }
    for (const auto& hostId : chores.heldElsewhere) {
      service.relay.cutOff(hostId, close_code::replaced, "connected to another instance");
    }
  }
}

CloudServer::Chores CloudServer::choresOnWorker(const std::vector<std::string>& connected,
                                                const std::vector<SharedSession>& sessions,
                                                double now) {
  const Limits& limits = options_.limits;
  Chores chores;
  // lastPurge_ starts at 0, so with an epoch clock the first round purges.
  if (now - lastPurge_ >= limits.purgeInterval) {
    store_->purge(now, now - limits.removedHostRetention);
    lastPurge_ = now;
  }
  if (clustered() && now - lastPresence_ >= limits.presenceInterval) {
    // Hosts this instance holds but whose presence another instance has taken since.
    const auto held = store_->refreshPresence(options_.instanceId, connected, now);
    for (const auto& id : connected) {
      // Linear search, so the cost is connected × held comparisons.
      if (std::find(held.begin(), held.end(), id) == held.end()) chores.heldElsewhere.push_back(id);
    }
    store_->shareSessions(options_.instanceId, sessions, now);
    lastPresence_ = now;
  }
  // Also the store's pulse for the metrics: its cheapest question, timed.
  const double asked = uptimeSeconds();
  std::int64_t changes = 0;
  try {
    changes = store_->externalChanges();
  } catch (...) {
    context_->metrics.storeChecked(uptimeSeconds() - asked, false);
    // The failed check is recorded in the metrics before rethrowing; housekeeping catches and logs
    // it.
    throw;
  }
  context_->metrics.storeChecked(uptimeSeconds() - asked, true);
  // externalChanges_ starts at -1, so unless the store reports -1 the first round checks every
  // connected host.
  if (changes != externalChanges_ && !connected.empty()) chores.removed = store_->goneAmong(connected);
  externalChanges_ = changes;
  return chores;
}

void CloudServer::replaceTls(std::shared_ptr<asio::ssl::context> tls) {
  asio::post(context_->strand, [self = shared_from_this(), tls = std::move(tls)]() mutable {
    // Only connections started after this run see the new context; earlier ones hold their own
    // shared_ptr to the old one.
    self->context_->tls = std::move(tls);
  });
}

void CloudServer::stop(std::function<void()> done) {
  asio::post(context_->strand, [self = shared_from_this(), done = std::move(done)]() mutable {
    ServiceContext& service = *self->context_;
    // A second stop is ignored, and its done is never called.
    if (service.live.stopping()) return;
    self->onStopped_ = std::move(done);
    // A weak pointer keeps the server → context → LiveWork → idle chain from owning the server
    // itself.
    const bool idle = service.live.stop([weak = std::weak_ptr<CloudServer>(self)] {
      if (auto server = weak.lock()) server->finishStop();
    });
    if (self->listener_) self->listener_->close();
    self->housekeepingTimer_.cancel();
    // Closing the relays ends their holds, which can run the idle callback later on the strand.
    service.relay.closeAll(close_code::goingAway, "Service stopping");
    if (idle) {
      self->finishStop();
      return;
    }
    // The timer allows one second more than the close time-out.
    self->stopTimer_.expires_after(timeoutDuration(service.limits.closeTimeout + 1));
    self->stopTimer_.async_wait([self](error_code error) {
      // A cancel from finishStop sets error, so the timer does not call finishStop again.
      if (!error) self->finishStop();
    });
  });
}

void CloudServer::finishStop() {
  stopTimer_.cancel();
  // The exchange makes done run at most once, whether idle or the timer comes first.
  if (auto done = std::exchange(onStopped_, nullptr)) done();
}

}  // namespace nimbrel::cloud
