/*
 * Admits relay WebSocket upgrades in two steps. checkUpgrade runs before the handshake: it checks
 * the shape of the ids, asks the relay whether a session socket's bearer token belongs to a live
 * control connection, and applies the per-address throttle otherwise. joinRelay runs after the
 * handshake. Unless liveHost already names the host, credentialOf checks the ticket or relay token
 * on the worker. letIn then closes refused sockets and counts the failure, and the endpoint
 * chooses hostControl, client or hostSession. The live hold taken in joinRelay lasts as long as
 * the relay serves the socket.
 */
#include "cloud_server/relay_upgrade.hpp"

#include <functional>

#include "async/await_on.hpp"
#include "cloud_server/event_log.hpp"
#include "cloud_server/secrets.hpp"
#include "cloud_server/service_context.hpp"

namespace nimbrel::cloud {

namespace {

// The socket's credential: its ticket or relay token as the store knows it. Nothing when the
// lookup failed (the socket is closed 1011 then).
asio::awaitable<std::optional<Credential>> credentialOf(ServiceContext& service,
                                                        RelaySocket& socket, const Route& route,
                                                        const std::optional<std::string>& token,
                                                        std::string liveHost) {
  Credential credential;
  // A non-empty liveHost comes from checkUpgrade's hostOfLiveControl match, so the token is not
  // looked up again and is accepted even if expired.
  if (!liveHost.empty()) {
    // The relay token of the host's open control connection: good while that lasts.
    credential.state = Credential::State::valid;
    credential.hostId = std::move(liveHost);
    co_return credential;
  }
  CloudApi* api = service.api.get();
  std::function<Credential()> check;
  if (route.endpoint == Endpoint::relayClient) {
    check = [api, ticket = route.ticket] {
      // An empty ticket gives a default Credential without calling the API.
      return ticket.empty() ? Credential{} : api->useTicket(ticket);
    };
  } else {
    const bool forSession = route.endpoint == Endpoint::relaySession;
    // The same check serves host control and session sockets; forSession tells relayCredential
    // which of the two is asking, and a missing token gives a default Credential.
    check = [api, token, forSession] {
      return token ? api->relayCredential(*token, forSession) : Credential{};
    };
  }
  try {
    credential = co_await blockingOn(service.worker.get_executor(), std::move(check));
  } catch (const std::exception& e) {
    logEvent(std::string("relay refused a connection from ") + socket.peer() + ": " + e.what());
    // The lookup itself failed here, so the socket gets 1011 and no failure is counted against the
    // address.
    socket.close(1011, "Internal error");
    co_return std::nullopt;
  }
  // A ticket issued for another host counts as unknown, so letIn refuses it with 4401 like a bad
  // ticket.
  if (route.endpoint == Endpoint::relayClient && credential.hostId != route.id) {
    credential.state = Credential::State::unknown;
  }
  co_return credential;
}

// Whether `credential` lets the socket in; when not, the socket is closed (4410 for a removed
// host, else 4401) and the failure counted against its address.
bool letIn(ServiceContext& service, RelaySocket& socket, const Route& route,
           const Credential& credential) {
  if (credential.state == Credential::State::valid) return true;
  const std::string& peer = socket.peer();
  // Each refusal counts against the peer's address key, and checkUpgrade consults that count for
  // later upgrades from the same address.
  service.upgrades.failed(addressKey(peer), service.now());
  const char* what = route.endpoint == Endpoint::relayClient ? "ticket" : "relay token";
  if (credential.state == Credential::State::removed) {
    logEvent("relay refused " + peer + ": the " + what + "'s host was removed (4410)");
    socket.close(close_code::removed, "Access revoked");
  } else {
    logEvent("relay refused " + peer + ": " +
             (credential.state == Credential::State::expired ? "expired " : "unknown ") + what +
             " (4401)");
    socket.close(close_code::unauthorized, "Relay access expired");
  }
  return false;
}

}  // namespace

UpgradeCheck checkUpgrade(ServiceContext& service, const Route& route,
                          std::string_view authorization, const std::string& peer) {
  UpgradeCheck check;
  const bool session = route.endpoint == Endpoint::relaySession;
  // The host endpoint carries no id to check; a session route needs a session id and a client
  // route a host id.
  const bool wellFormed = route.endpoint == Endpoint::relayHost ||
                          (session ? isSessionId(route.id) : isHostId(route.id));
  // Only a well-formed session route with a bearer token is looked up; a match exempts it from the
  // throttle below.
  if (session && wellFormed) {
    if (const auto token = bearerToken(authorization)) {
      check.liveHost = service.relay.hostOfLiveControl(tokenHash(*token)).value_or("");
    }
  }
  const std::string key = addressKey(peer);
  // For example, a host whose address is throttled can still open session sockets while its
  // control connection stays open.
  if (check.liveHost.empty()) check.refusal = service.upgrades.refusal(key, service.now());
  if (check.refusal) service.metrics.countRateLimited();
  // A throttled upgrade gets the throttle's answer and is not counted a second time as a bad id.
  if (!check.refusal && !wellFormed) {
    // Ids are what the service makes; anything else is refused before any lookup.
    service.upgrades.failed(key, service.now());
    logEvent("relay refused " + peer + ": " + (session ? "a session id" : "a computer id") +
             " of the wrong shape (400)");
    check.refusal = apiError(400, "bad_id", session ? "No such session" : "No such computer");
  }
  return check;
}

asio::awaitable<void> joinRelay(std::shared_ptr<ServiceContext> service,
                                std::shared_ptr<RelaySocket> socket, Route route,
                                std::optional<std::string> token, std::string liveHost) {
  // Checked before taking the hold, so no new relay work starts once the service is stopping.
  if (service->live.stopping()) {
    socket->close(close_code::goingAway, "Service stopping");
    co_return;
  }
  const auto live = service->live.hold();
  const std::optional<Credential> credential =
      co_await credentialOf(*service, *socket, route, token, std::move(liveHost));
  if (!credential || !letIn(*service, *socket, route, *credential)) co_return;
  Relay& relay = service->relay;
  switch (route.endpoint) {
    case Endpoint::relayHost:
      // The control connection is keyed by its token's hash, so hostOfLiveControl can later vouch
      // for this host's session sockets.
      co_await relay.hostControl(socket, credential->hostId, tokenHash(*token));
      break;
    case Endpoint::relayClient:
      co_await relay.client(socket, credential->hostId);
      break;
    default:
      // hostSession has already closed the socket with 4404 when no session waits for this sid;
      // the miss also counts against the address.
      if (!relay.hostSession(socket, credential->hostId, route.id)) {
        service->upgrades.failed(addressKey(socket->peer()), service->now());
      }
      break;
  }
}

}  // namespace nimbrel::cloud
