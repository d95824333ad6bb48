/*
 * Answers the cloud service's HTTP API. handle() wraps dispatch(), turning any exception into a
 * 500 and counting every status; dispatch() routes, parses the JSON body, rate-limits, and
 * authenticates a host or an account by the hash of its bearer token. Enrolment issues a claim
 * code and a poll token, claim() binds a waiting code to an account, and the next poll hands the
 * host its token; hosts then fetch relay tokens and accounts fetch tickets for a host. Tokens are
 * handed out in plain once and looked up only by tokenHash; holderOf() tells which instance holds
 * a host's control connection.
 */
#include "cloud_server/cloud_api.hpp"

#include <cctype>
#include <cmath>

#include "cloud_server/event_log.hpp"
#include "cloud_server/request.hpp"
#include "cloud_server/secrets.hpp"

namespace nimbrel::cloud {

namespace json = boost::json;

ApiResponse apiError(int status, std::string_view code, std::string_view message) {
  ApiResponse response;
  response.status = status;
  response.body = json::object{{"error", json::object{{"code", code}, {"message", message}}}};
  return response;
}

namespace {

// Only letters, digits and . - : [ ] pass, so a client's Host header can go into a URL as it is:
// "relay.example:8443" passes, "a/b" or an empty header falls back to the listen address.
bool isSaneHostHeader(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// Whole numbers as integers ("3", never "3E0"), fractions as they are.
json::value number(double value) {
  // Values at or beyond 1e15 stay doubles, keeping the cast within int64 and within the whole
  // numbers a double holds exactly; 2.0 becomes 2, 2.5 stays 2.5.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return json::value(static_cast<std::int64_t>(value));
  }
  return json::value(value);
}

ApiResponse unauthorized(std::string_view what) {
  return apiError(401, "unauthorized", std::string("Missing or unknown ") + std::string(what));
}

// The answer a request gets by its route alone: unknown paths, wrong methods, WebSocket
// endpoints asked without an upgrade.
std::optional<ApiResponse> answerByRoute(const Route& r) {
  // Checked in this order: unknown path 404, wrong method 405 with Allow, plain request to a
  // WebSocket endpoint 426.
  if (r.endpoint == Endpoint::unknown) return apiError(404, "not_found", "No such endpoint");
  if (!r.methodAllowed) {
    ApiResponse response = apiError(405, "method_not_allowed", "This endpoint takes " + r.allow);
    response.allow = r.allow;
    return response;
  }
  if (isWebSocketEndpoint(r.endpoint)) {
    return apiError(426, "upgrade_required", "This endpoint takes a WebSocket connection");
  }
  return std::nullopt;
}

ApiResponse badRequest(std::string_view message) {
  return apiError(400, "bad_request", message);
}

}  // namespace

std::string relayBase(const std::string& publicUrl, const std::string& hostHeader, bool secure,
                      const std::string& listenAddress) {
  std::string base;
  if (!publicUrl.empty()) {
    base = publicUrl;
    const auto colon = base.find("://");
    std::string scheme = colon == std::string::npos ? "" : base.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string rest = colon == std::string::npos ? base : base.substr(colon + 3);
    if (scheme == "https" || scheme == "wss") {
      base = "wss://" + rest;
    } else if (scheme == "http" || scheme == "ws") {
      base = "ws://" + rest;
    } else {
      // An unknown scheme, or none at all, keeps the rest of the URL and takes the scheme from
      // whether this request came over TLS.
      base = (secure ? "wss://" : "ws://") + rest;
    }
  } else {
    base = std::string(secure ? "wss://" : "ws://") +
           (isSaneHostHeader(hostHeader) ? hostHeader : listenAddress);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

CloudApi::CloudApi(Store& store, Settings settings)
    : store_(store),
      settings_(std::move(settings)),
      enrollLimiter_(settings_.limits.enrollPerAddress),
      pollLimiter_(settings_.limits.pollPerAddress),
      relayTokenLimiter_(settings_.limits.relayTokensPerHost),
      ticketLimiter_(settings_.limits.ticketsPerAccount),
      claimLimiter_(settings_.limits.claimsPerAccount) {}

ApiResponse CloudApi::handle(const ApiRequest& request) {
  ApiResponse response;
  try {
    response = dispatch(request);
  } catch (const std::exception& e) {
    // The path only: a query may carry a ticket.
    const std::string path = request.target.substr(0, request.target.find('?'));
    logEvent(LogLevel::error, "request failed: " + request.method + " " + quote(path) + ": " + e.what());
    response = apiError(500, "internal", "The service could not complete the request");
  }
  // Counted after the catch, so failed requests are counted as 500.
  if (settings_.metrics) settings_.metrics->countRequest(response.status);
  return response;
}

std::optional<ApiResponse> CloudApi::limited(RateLimiter& limiter, const std::string& key,
                                             std::string_view what) {
  const auto wait = limiter.take(key, settings_.now());
  if (!wait) return std::nullopt;
  if (settings_.metrics) settings_.metrics->countRateLimited();
  // Retry-After is whole seconds and at least 1: a wait of 0.2 s becomes 1, one of 2.3 s becomes
  // 3.
  const double seconds = std::max(1.0, std::ceil(*wait));
  logEvent("rate limited: " + std::string(what) + " for " + key + ", retry in " +
           std::to_string(static_cast<long long>(seconds)) + " s");
  ApiResponse response = apiError(429, "rate_limited", "Too many requests; try again later");
  response.retryAfter = seconds;
  return response;
}

ApiResponse CloudApi::dispatch(const ApiRequest& request) {
  const Route r = route(request.method, request.target);
  if (auto answer = answerByRoute(r)) return *answer;
  std::string why;
  // The body is parsed before any token is checked, so malformed JSON is a 400 even from an
  // unauthenticated caller.
  const auto body = parseBody(request.body, &why);
  if (!body) return apiError(400, "bad_json", why);

  const auto token = bearerToken(request.authorization);
  switch (r.endpoint) {
    // Enrolment and its polls come before any token exists, so they are limited by the caller's
    // address key; the account endpoints below are limited by account name.
    case Endpoint::enroll:
      if (auto refusal =
              limited(enrollLimiter_, addressKey(request.clientAddress), "enrolment")) {
        return *refusal;
      }
      return enroll(request, *body);
    case Endpoint::enrollPoll:
      if (auto refusal =
              limited(pollLimiter_, addressKey(request.clientAddress), "enrolment polls")) {
        return *refusal;
      }
      return poll(*body);
    case Endpoint::relayToken:
    case Endpoint::leave:
      return forHost(request, r.endpoint, token, *body);
    case Endpoint::health:
      return health();
    case Endpoint::metrics:
      return metrics(request, token);
    default:
      return forAccount(request, r, token, *body);
  }
}

ApiResponse CloudApi::forHost(const ApiRequest& request, Endpoint endpoint,
                              const std::optional<std::string>& token,
                              const json::object& body) {
  // The store is asked by hash only; a missing or unknown token gives the same 401.
  const auto host = token ? store_.hostByToken(tokenHash(*token)) : std::nullopt;
  if (!host) return unauthorized("host token");
  if (endpoint == Endpoint::relayToken) return relayToken(request, *host, body);
  store_.removeHost(host->id, 0, settings_.now());
  logEvent("host " + host->id + " " + quote(host->name) + " left its account");
  ApiResponse response;
  response.status = 204;
  response.cutOff = {host->id};
  return response;
}

ApiResponse CloudApi::forAccount(const ApiRequest& request, const Route& r,
                                 const std::optional<std::string>& token,
                                 const json::object& body) {
  const auto account = token ? store_.accountByToken(tokenHash(*token)) : std::nullopt;
  if (!account) return unauthorized("account token");
  switch (r.endpoint) {
    case Endpoint::claim:
      if (auto refusal = limited(claimLimiter_, "account " + account->name, "claims")) {
        return *refusal;
      }
      return claim(*account, body);
    case Endpoint::listHosts:
      return listHosts(*account);
    case Endpoint::removeHost:
      return removeHost(*account, r.id);
    case Endpoint::hostTicket:
      if (auto refusal = limited(ticketLimiter_, "account " + account->name, "tickets")) {
        return *refusal;
      }
      return ticket(request, *account, r.id);
    case Endpoint::operatorOverview:
    case Endpoint::operatorRemoveHost:
    case Endpoint::operatorEndSession:
      // forOperator receives the account and decides for itself what that account may do.
      return forOperator(*account, r);
    default:
      return apiError(404, "not_found", "No such endpoint");
  }
}

ApiResponse CloudApi::enroll(const ApiRequest& request, const json::object& body) {
  const auto localId = textField(body, "local_id", 128, std::nullopt);
  const auto name = textField(body, "name", 200, std::string());
  const auto os = textField(body, "os", 32, std::string());
  const auto version = textField(body, "version", 64, std::string());
  const auto presented = textField(body, "host_token", 512, std::string());
  // local_id is required and non-empty; name, os, version and host_token fall back to empty text
  // when absent.
  if (!localId || localId->empty()) return badRequest("\"local_id\" must be text of 1 to 128 bytes");
  if (!name || !os || !version) {
    return badRequest("\"name\", \"os\" and \"version\" must be short texts");
  }
  if (!presented) return badRequest("\"host_token\" must be text");
  const double now = settings_.now();
  const double lifetime = settings_.limits.codeLifetime;
  // An empty name is replaced by the local id; the code is good from now for codeLifetime seconds.
  NewEnrolment enrolment{{}, {}, *localId, name->empty() ? *localId : *name, *os, *version,
                         request.clientAddress, now, now + lifetime, {}};
  // A computer enrolling again while it holds its host token proves which host it is; a claim
  // of this enrolment may then take that host's place. The token itself is not kept.
  std::string proof;
  if (!presented->empty()) {
    const auto proven = store_.hostByToken(tokenHash(*presented));
    // A token of another computer, even a valid one, proves nothing here: the host it names must
    // share this local id.
    if (proven && proven->localId == *localId) {
      enrolment.provenHostId = proven->id;
      proof = ", proved to be host " + proven->id;
    } else {
      proof = ", its host token proves nothing (enrolled as a new computer)";
    }
  }
  const std::string pollToken = randomToken();
  enrolment.pollHash = tokenHash(pollToken);
  bool stored = false;
  // addEnrolment refusing a code makes another be drawn, up to eight times; after eight refusals
  // the client gets 503 and may try again.
  for (int attempt = 0; attempt < 8 && !stored; ++attempt) {
    enrolment.code = newClaimCode();
    stored = store_.addEnrolment(enrolment);
  }
  if (!stored) return apiError(503, "busy", "No claim code could be issued; try again");
  logEvent("enrolment started: " + quote(enrolment.name) + " (local id " +
           quote(enrolment.localId) + ", " + quote(enrolment.os) + ") from " +
           request.clientAddress + proof);
  ApiResponse response;
  // The poll token appears only in this answer; the store holds its hash.
  response.body = json::object{{"code", enrolment.code},
                               {"poll_token", pollToken},
                               {"interval", number(settings_.limits.pollInterval)},
                               {"expires_in", std::llround(lifetime)}};
  return response;
}

ApiResponse CloudApi::poll(const json::object& body) {
  const auto pollToken = textField(body, "poll_token", 512, std::nullopt);
  if (!pollToken || pollToken->empty()) return badRequest("\"poll_token\" must be text");
  // A host token is drawn on every poll so the store can record its hash in the same call that
  // finds the claim; it is sent only when the state is claimed.
  const std::string hostToken = randomToken();
  const PollResult result =
      store_.pollEnrolment(tokenHash(*pollToken), tokenHash(hostToken), settings_.now());
  ApiResponse response;
  switch (result.state) {
    case PollResult::State::pending:
      response.status = 202;
      response.body = json::object{{"status", "pending"}};
      return response;
    case PollResult::State::unknown:
    // An unknown poll token and an expired code get the same answer: the host is to enrol again.
    case PollResult::State::expired:
      return apiError(410, "expired", "The claim code has expired; enrol again");
    case PollResult::State::claimed:
      break;
  }
  logEvent("enrolled: host " + result.host.id + " " + quote(result.host.name) +
           " received its token (account " + quote(result.account.name) + ")");
  // An account without an email is named by its name alone: an empty "email" would stand
  // in for the name on the host's screen.
  json::object account{{"name", result.account.name}};
  if (!result.account.email.empty()) account["email"] = result.account.email;
  response.body = json::object{
      {"host_id", result.host.id}, {"host_token", hostToken}, {"account", std::move(account)}};
  return response;
}

ApiResponse CloudApi::relayToken(const ApiRequest& request, const HostRecord& host,
                                 const json::object& body) {
  // Limited per host id, before the body is checked.
  if (auto refusal = limited(relayTokenLimiter_, "host " + host.id, "relay tokens")) {
    return *refusal;
  }
  const auto name = textField(body, "name", 200, std::string());
  const auto version = textField(body, "version", 64, std::string());
  if (!name || !version) return badRequest("\"name\" and \"version\" must be short texts");
  const double now = settings_.now();
  // Each relay token request also records the host's current name and version as of now.
  store_.touchHost(host.id, *name, *version, now);
  const std::string token = randomToken();
  const double lifetime = settings_.limits.relayTokenLifetime;
  store_.addRelayToken(tokenHash(token), host.id, now + lifetime);
  ApiResponse response;
  response.body = json::object{
      {"relay_url", relayBase(settings_.publicUrl, request.host, request.secure,
                              settings_.listenAddress)},
      {"token", token},
      {"expires_in", std::llround(lifetime)}};
  return response;
}

ApiResponse CloudApi::claim(const Account& account, const json::object& body) {
  const auto typed = textField(body, "code", 64, std::nullopt);
  const auto code = typed ? normaliseClaimCode(*typed) : std::nullopt;
  if (!code) return apiError(400, "bad_code", "That is not a claim code (XXXX-XXXX)");
  // A fresh host id is drawn before the store is asked; the store decides whether it is used.
  const ClaimResult result = store_.claim(*code, account.id, newHostId(), settings_.now());
  switch (result.state) {
    case ClaimResult::State::unknown:
      return apiError(404, "unknown_code", "No computer is waiting with that code");
    case ClaimResult::State::expired:
      return apiError(410, "expired", "That code has expired; the computer shows a new one");
    case ClaimResult::State::taken:
      return apiError(409, "already_claimed", "That code has been used already");
    case ClaimResult::State::claimed:
      break;
  }
  // replacedHostIds and keptHostIds come from the store's comparison of local ids, and only the
  // replaced ones go into cutOff.
  for (const auto& old : result.replacedHostIds) {
    logEvent("host " + old + " removed: replaced by a new enrolment of the same computer");
  }
  for (const auto& other : result.keptHostIds) {
    logEvent("host " + other + " kept: the new enrolment shares its local id but did not prove "
             "to be that computer");
  }
  logEvent("claimed: host " + result.host.id + " " + quote(result.host.name) +
           " into account " + quote(account.name));
  ApiResponse response;
  response.body = json::object{{"host_id", result.host.id},
                               {"name", result.host.name},
                               {"local_id", result.host.localId}};
  response.cutOff = result.replacedHostIds;
  return response;
}

ApiResponse CloudApi::listHosts(const Account& account) {
  json::array list;
  // A host is shown online when some instance holds its control connection, as holderOf() decides.
  for (const HostRecord& host : store_.hosts(account.id)) {
    list.push_back(json::object{{"id", host.id},
                                {"local_id", host.localId},
                                {"name", host.name},
                                {"os", host.os},
                                {"version", host.version},
                                {"online", holderOf(host.id).has_value()},
                                {"last_seen", std::llround(host.lastSeen)}});
  }
  ApiResponse response;
  response.body = json::object{{"hosts", std::move(list)}};
  return response;
}

ApiResponse CloudApi::removeHost(const Account& account, const std::string& hostId) {
  // A malformed id, an unknown one and one of another account all give the same 404.
  if (!isHostId(hostId) || !store_.removeHost(hostId, account.id, settings_.now())) {
    return apiError(404, "not_found", "This account has no such computer");
  }
  logEvent("host " + hostId + " removed by account " + quote(account.name));
  ApiResponse response;
  response.status = 204;
  response.cutOff = {hostId};
  return response;
}

ApiResponse CloudApi::ticket(const ApiRequest& request, const Account& account,
                             const std::string& hostId) {
  const auto host = isHostId(hostId) ? store_.host(hostId) : std::nullopt;
  // A host of another account answers like a host that does not exist.
  if (!host || host->accountId != account.id) {
    return apiError(404, "not_found", "This account has no such computer");
  }
  const std::string ticket = randomToken();
  const double lifetime = settings_.limits.ticketLifetime;
  store_.addTicket(tokenHash(ticket), host->id, account.id, settings_.now() + lifetime);
  const std::string base =
      relayBase(settings_.publicUrl, request.host, request.secure, settings_.listenAddress);
  ApiResponse response;
  response.body = json::object{{"ticket", ticket},
                               {"expires_in", std::llround(lifetime)},
                               {"url", base + "/v2/client/" + host->id + "?ticket=" + ticket},
                               {"online", holderOf(host->id).has_value()}};
  return response;
}

Credential CloudApi::relayCredential(const std::string& token, bool forSession) {
  const std::string hash = tokenHash(token);
  Credential credential = store_.relayToken(hash, settings_.now());
  // A session socket comes with the token of its host's control connection, good for as long
  // as that lasts, here or (when instances share the store) at another instance.
  if (forSession && settings_.clustered && credential.state == Credential::State::expired &&
      store_.isLiveControlToken(hash, settings_.now() - settings_.limits.presenceTimeout)) {
    credential.state = Credential::State::valid;
  }
  return credential;
}

std::optional<std::string> CloudApi::holderOf(const std::string& hostId) {
  // This instance's own connections are checked first; otherwise, only when clustered, the store
  // names the instance whose presence is newer than now minus presenceTimeout.
  if (settings_.isOnline && settings_.isOnline(hostId)) return settings_.instanceId;
  if (!settings_.clustered) return std::nullopt;
  return store_.presenceOf(hostId, settings_.now() - settings_.limits.presenceTimeout);
}

Credential CloudApi::useTicket(const std::string& ticket) {
  // The ticket is looked up by its hash, as every token is.
  return store_.takeTicket(tokenHash(ticket), settings_.now());
}

}  // namespace nimbrel::cloud
