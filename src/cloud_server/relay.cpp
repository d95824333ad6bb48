/*
 * Pairs client and host WebSockets into relayed sessions. A host keeps a control connection. When
 * a client arrives, a Session is created and an incoming message goes over the host's control
 * socket, or through another instance via the cluster hooks. The client then waits for the host to
 * open a session socket, which hostSession attaches. Two pumps copy messages each way until one
 * side ends, and end closes both. controls_ and sessions_ are used without the lock; online_,
 * listed_, stats_ and the byte counters are guarded by lock_ for readers on other threads.
 */
#include "cloud_server/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <utility>

#include "async/timeout.hpp"
#include "base/clock.hpp"
#include "cloud_server/event_log.hpp"
#include "cloud_server/secrets.hpp"

namespace nimbrel::cloud {

using namespace asio::experimental::awaitable_operators;

struct Relay::Session {
  Session(asio::any_io_executor executor, std::string id, std::string forHost)
      : sid(std::move(id)), hostId(std::move(forHost)), arrival(executor) {}

  std::string sid;
  std::string hostId;
  std::shared_ptr<RelaySocket> client;
  std::shared_ptr<RelaySocket> host;  // set when the host opens its session socket
  asio::steady_timer arrival;         // waits for the host; cancelled when it comes
  bool ended = false;
  // The close code passed to the first end call, reported in the session's closing log line.
  std::uint16_t code = 0;
  std::uint64_t toHost = 0;    // written on the strand under the relay's lock
  std::uint64_t toClient = 0;  // the same
  // Bytes read from one side and not yet written to the other, summed over both pumps, which keeps
  // peakSessionBuffer up to date.
  std::uint64_t buffered = 0;
  double opened = 0;
  // The client's arrival time, listed as the session's start. opened is set only once the host
  // joins.
  const double arrived = uptimeSeconds();
};

namespace {

// A session id in the log: enough to follow one session, not the whole id.
std::string shortId(const std::string& sid) { return sid.substr(0, 8); }

}  // namespace

Relay::Relay(asio::any_io_executor strand, Limits limits)
    : strand_(std::move(strand)), limits_(limits) {}

bool Relay::isOnline(const std::string& hostId) const {
  std::lock_guard lock(lock_);
  return online_.count(hostId) > 0;
}

std::vector<std::string> Relay::connectedHosts() const {
  std::lock_guard lock(lock_);
  return {online_.begin(), online_.end()};
}

RelayStats Relay::stats() const {
  std::lock_guard lock(lock_);
  return stats_;
}

std::vector<RelaySessionInfo> Relay::sessionList() const {
  std::lock_guard lock(lock_);
  std::vector<RelaySessionInfo> out;
  // Reads listed_ rather than sessions_, because only listed_ is kept under lock_.
  for (const auto& [sid, session] : listed_) {
    out.push_back({sid, session->hostId, session->arrived, session->toHost, session->toClient});
  }
  return out;
}

bool Relay::endSession(const std::string& sid) {
  const auto found = sessions_.find(sid);
  if (found == sessions_.end()) return false;
  // Ends the session with the policy code. The client coroutine, woken by the cancelled timer or
  // the closed sockets, then removes it.
  end(*found->second, close_code::policy, "Ended by the relay's operator");
  return true;
}

int Relay::sessionsOf(const std::string& hostId) const {
  int count = 0;
  for (const auto& [sid, session] : sessions_) count += session->hostId == hostId ? 1 : 0;
  return count;
}

std::optional<std::string> Relay::hostOfLiveControl(const std::string& relayTokenHash) const {
  for (const auto& [hostId, control] : controls_) {
    // An empty hash never matches, so a control whose token cutOff has cleared opens no session
    // socket.
    if (!control.relayTokenHash.empty() && control.relayTokenHash == relayTokenHash) return hostId;
  }
  return std::nullopt;
}

asio::awaitable<void> Relay::hostControl(std::shared_ptr<RelaySocket> socket, std::string hostId,
                                         std::string relayTokenHash) {
  // The serial marks this connection. When it ends, it removes the controls_ entry only if no
  // newer connection has replaced it.
  const std::uint64_t serial = nextSerial_++;
  if (auto existing = controls_.find(hostId); existing != controls_.end()) {
    // Closing the older socket ends that coroutine's read. Its serial no longer matches, so it
    // leaves the new entry alone.
    existing->second.socket->close(close_code::replaced, "Replaced by a newer connection");
    logEvent("host " + hostId + " reconnected from " + socket->peer() +
             "; the earlier control connection is closed (4409)");
  }
  if (cluster_.controlOpened) cluster_.controlOpened(hostId, relayTokenHash);
  controls_[hostId] = Control{socket, serial, std::move(relayTokenHash)};
  {
    std::lock_guard lock(lock_);
    online_.insert(hostId);
    stats_.controls = static_cast<int>(controls_.size());
  }
  logEvent("host " + hostId + " online from " + socket->peer());
  std::string why;
  boost::beast::flat_buffer discard;
  for (;;) {
    const Received received = co_await socket->read(discard);
    if (received.end) {
      why = received.end->describe();
      break;
    }
    // The loop reads only to notice the end of the connection.
    discard.consume(discard.size());  // hosts send nothing but pings; anything else is ignored
  }
  socket->close(close_code::normal, "");
  const auto current = controls_.find(hostId);
  // A replaced connection skips all this, so the host stays online under its newer control.
  if (current != controls_.end() && current->second.serial == serial) {
    controls_.erase(current);
    if (cluster_.controlClosed) cluster_.controlClosed(hostId);
    std::lock_guard lock(lock_);
    online_.erase(hostId);
    stats_.controls = static_cast<int>(controls_.size());
    logEvent("host " + hostId + " offline (" + why + ")");
  }
}

std::string Relay::incoming(const std::string& sid, const std::string& instance) const {
  boost::json::object message{{"t", "incoming"}, {"sid", sid}};
  // The host sends the instance back in its session socket's routing header, so that a load
  // balancer in front of several instances takes it to the one where the client waits.
  if (!instance.empty()) message["instance"] = instance;
  return boost::json::serialize(message);
}

void Relay::announce(const std::string& hostId, const std::string& sid,
                     const std::string& clientInstance) {
  const auto control = controls_.find(hostId);
  if (control == controls_.end()) {
    logEvent("session " + shortId(sid) + " waits at " + clientInstance + " for host " + hostId +
             ", which is no longer here");
    return;
  }
  control->second.socket->sendText(incoming(sid, clientInstance));
}

asio::awaitable<void> Relay::client(std::shared_ptr<RelaySocket> socket, std::string hostId) {
  // A host whose control connection is on another instance is asked for through that one.
  std::optional<std::string> holder;
  // holderOf is asked only when the host has no control here. The lookup below is repeated after
  // the co_await because controls_ may have changed meanwhile.
  if (!controls_.count(hostId) && cluster_.holderOf) holder = co_await cluster_.holderOf(hostId);
  const auto control = controls_.find(hostId);
  if (control == controls_.end() && !holder) {
    logEvent("client from " + socket->peer() + " for host " + hostId + ": host offline (4404)");
    socket->close(close_code::offline, "Host offline");
    co_return;
  }
  // Sessions still waiting for the host count too. With a limit of 4, the fifth client is refused.
  if (sessionsOf(hostId) >= limits_.maxSessionsPerHost) {
    logEvent("client from " + socket->peer() + " for host " + hostId + ": already " +
             std::to_string(limits_.maxSessionsPerHost) + " sessions (4429)");
    socket->close(close_code::tooMany, "Too many sessions");
    co_return;
  }
  auto session = std::make_shared<Session>(strand_, newSessionId(), hostId);
  session->client = socket;
  // The session is registered before the host is told, so a host that answers at once finds it in
  // hostSession.
  sessions_[session->sid] = session;
  {
    std::lock_guard lock(lock_);
    stats_.sessions = static_cast<int>(sessions_.size());
    listed_[session->sid] = session;
  }
  if (control != controls_.end()) {
    control->second.socket->sendText(incoming(session->sid, cluster_.instanceId));
  } else {
    logEvent("client from " + socket->peer() + " for host " + hostId + ", held by instance " +
             *holder);
    cluster_.announceAt(*holder, session->sid, hostId);
  }

  // The wait ends when the timer expires, when hostSession cancels it on the host's arrival, or
  // when end cancels it. as_tuple turns the cancellation into a result instead of an exception.
  session->arrival.expires_after(timeoutDuration(limits_.hostArrivalTimeout));
  co_await session->arrival.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!session->host && !session->ended) {
    logEvent("session " + shortId(session->sid) + " for host " + hostId +
             ": the host did not come (4504)");
    end(*session, close_code::hostTimeout, "Host did not answer");
  }
  if (session->host && !session->ended) {
    session->opened = uptimeSeconds();
    logEvent("session " + shortId(session->sid) + " opened: client " + socket->peer() +
             " to host " + hostId);
    // Runs both directions at once and resumes when both pumps have returned.
    co_await (pump(session, true) && pump(session, false));
    logEvent("session " + shortId(session->sid) + " closed (code " +
             std::to_string(session->code) + "): " + std::to_string(session->toHost) +
             " bytes to the host, " + std::to_string(session->toClient) +
             " bytes to the client in " +
             std::to_string(static_cast<long long>(uptimeSeconds() - session->opened)) + " s");
  }
  // Cleanup runs on every path past the wait, whether or not the host came.
  sessions_.erase(session->sid);
  std::lock_guard lock(lock_);
  listed_.erase(session->sid);
  stats_.sessions = static_cast<int>(sessions_.size());
  ++stats_.sessionsEnded;
}

bool Relay::hostSession(std::shared_ptr<RelaySocket> socket, const std::string& hostId,
                        const std::string& sid) {
  const auto found = sessions_.find(sid);
  // Refuses a sid that belongs to another host, one whose host has already joined, or one already
  // ended.
  if (found == sessions_.end() || found->second->hostId != hostId || found->second->host ||
      found->second->ended) {
    logEvent("host " + hostId + " opened unknown session " + shortId(sid) + " (4404)");
    socket->close(close_code::offline, "No such session");
    return false;
  }
  found->second->host = std::move(socket);
  found->second->arrival.cancel();
  return true;
}

asio::awaitable<void> Relay::pump(std::shared_ptr<Session> session, bool towardsHost) {
  RelaySocket& from = towardsHost ? *session->client : *session->host;
  RelaySocket& to = towardsHost ? *session->host : *session->client;
  std::uint64_t& counter = towardsHost ? session->toHost : session->toClient;
  boost::beast::flat_buffer buffer;
  std::size_t capacity = 0;  // what `buffer` holds allocated, as counted in the stats
  for (;;) {
    const Received received = co_await from.read(buffer);
    if (received.end) {
      // The side that closed decides the code the other side sees.
      const ConnectionEnd& how = *received.end;
      // A code from the closing side is passed on with its reason. Without one, goingAway is sent
      // with an empty reason.
      end(*session, how.code ? how.code : close_code::goingAway, how.code ? how.reason : "");
      bufferResized(capacity, 0);
      co_return;
    }
    // Capacity changes are reported as differences, so sessionBufferCapacity sums every pump's
    // buffer: growing from 0 to 4096 adds 4096.
    bufferResized(std::exchange(capacity, buffer.capacity()), buffer.capacity());
    const std::size_t size = buffer.size();
    session->buffered += size;
    {
      std::lock_guard lock(lock_);
      stats_.peakSessionBuffer = std::max(stats_.peakSessionBuffer, session->buffered);
    }
    // The bytes are counted as relayed only after the write succeeds.
    if (!co_await to.write(buffer.data(), received.text)) {
      // The other side is gone; its own read reports how, and ends the session.
      to.close(close_code::goingAway, "");
      bufferResized(capacity, 0);
      co_return;
    }
    session->buffered -= size;
    {
      std::lock_guard lock(lock_);
      counter += size;
      (towardsHost ? stats_.bytesToHosts : stats_.bytesToClients) += size;
    }
    buffer.consume(size);
    // One large message must not leave the session holding its size for good.
    if (buffer.capacity() > limits_.sessionBufferKeep) {
      buffer.shrink_to_fit();
      bufferResized(std::exchange(capacity, buffer.capacity()), buffer.capacity());
    }
  }
}

void Relay::bufferResized(std::size_t before, std::size_t after) {
  if (before == after) return;
  std::lock_guard lock(lock_);
  // Takes the old size off the total and adds the new one, so 4096 → 8192 adds 4096.
  stats_.sessionBufferCapacity = stats_.sessionBufferCapacity - before + after;
}

void Relay::end(Session& session, std::uint16_t code, const std::string& reason) {
  // Only the first call counts: it records the code, and later calls from the other pump, the
  // timeout or an operator do nothing.
  if (session.ended) return;
  session.ended = true;
  session.code = code;
  session.client->close(code, reason);
  if (session.host) session.host->close(code, reason);
  // Cancelling the timer wakes client() if it is still waiting, so it sees ended and cleans up.
  session.arrival.cancel();
}

void Relay::cutOff(const std::string& hostId, std::uint16_t code, const std::string& why) {
  if (auto control = controls_.find(hostId); control != controls_.end()) {
    logEvent("host " + hostId + " cut off (" + why + ", " + std::to_string(code) + ")");
    control->second.socket->close(code, why);
    // Closing takes a moment; its token opens no session socket meanwhile.
    control->second.relayTokenHash.clear();
  }
  for (const auto& [sid, session] : sessions_) {
    // Every session of the host on this instance ends with the same code and reason as its
    // control.
    if (session->hostId == hostId) end(*session, code, why);
  }
}

void Relay::closeAll(std::uint16_t code, const std::string& reason) {
  // Controls and sessions are closed but not removed here; their own coroutines remove them as
  // their reads end.
  for (const auto& [host, control] : controls_) control.socket->close(code, reason);
  for (const auto& [sid, session] : sessions_) end(*session, code, reason);
}

}  // namespace nimbrel::cloud
