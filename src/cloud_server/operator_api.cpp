// The calls for the service's operators: the health check, the metrics, and the overview of
// every account's computers and relayed sessions (of every instance), with "remove computer" and
// "end session".

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <map>

#include "base/clock.hpp"
#include "cloud_server/cloud_api.hpp"
#include "cloud_server/event_log.hpp"
#include "cloud_server/relay_cluster.hpp"
#include "cloud_server/request.hpp"
#include "cloud_server/secrets.hpp"

namespace nimbrel::cloud {

namespace json = boost::json;

namespace {

bool fromLoopback(const std::string& address) {
  boost::system::error_code error;
  auto ip = boost::asio::ip::make_address(address, error);
  if (error) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip.is_loopback();
}

}  // namespace

ApiResponse CloudApi::health() {
  // "service" tells the browser client, loaded from this origin, that it talks to the service
  // rather than to a host. The store is asked the cheapest question it has.
  json::object body{{"service", "nimbrel-cloud"}, {"instance", settings_.instanceId}};
  // The uptime read before and after the store call gives the duration reported to the metrics.
  const double started = uptimeSeconds();
  ApiResponse response;
  try {
    // Any exception from the store marks it unreachable. The body is still returned, with status
    // 503.
    store_.externalChanges();
    body["ok"] = true;
    body["store"] = "ok";
  } catch (const std::exception& e) {
    logEvent(LogLevel::error, std::string("health check: the store is unreachable: ") + e.what());
    body["ok"] = false;
    body["store"] = "unreachable";
    response.status = 503;
  }
  // The check is recorded as reachable exactly when response.status is 200, which only the catch
  // block changes. Without a metrics object nothing is recorded.
  if (settings_.metrics) settings_.metrics->storeChecked(uptimeSeconds() - started, response.status == 200);
  response.body = std::move(body);
  return response;
}

ApiResponse CloudApi::metrics(const ApiRequest& request,
                              const std::optional<std::string>& token) {
  // Figures about who is connected are for the operator: from this machine, or with an
  // operator's token.
  if (!fromLoopback(request.clientAddress)) {
    // A token is hashed and looked up only when present. Without one there is no account, so a
    // non-loopback caller gets 403.
    const auto account = token ? store_.accountByToken(tokenHash(*token)) : std::nullopt;
    if (!account || !account->isOperator) {
      return apiError(403, "not_operator",
                      "Metrics are served to loopback or with an operator's account token");
    }
  }
  // Without a metrics object every figure starts at its default. addRelayFigures, when set, then
  // writes the relay's figures into the copy.
  MetricsSnapshot figures = settings_.metrics ? settings_.metrics->snapshot() : MetricsSnapshot{};
  if (settings_.addRelayFigures) settings_.addRelayFigures(figures);
  ApiResponse response;
  // The answer is set as text rather than a JSON body, since the exposition format is plain text.
  response.text = renderMetrics(figures);
  return response;
}

std::vector<SessionSummary> CloudApi::sessions() const {
  // The sessions callback is optional; without it this instance reports no open sessions.
  return settings_.sessions ? settings_.sessions() : std::vector<SessionSummary>{};
}

ApiResponse CloudApi::forOperator(const Account& account, const Route& r) {
  if (!account.isOperator) {
    return apiError(403, "not_operator", "This account is not an operator of this service");
  }
  // The overview uses no id. Removing a host reads r.id as a host id; everything after that reads
  // it as a session id.
  if (r.endpoint == Endpoint::operatorOverview) return overview();
  ApiResponse response;
  response.status = 204;
  if (r.endpoint == Endpoint::operatorRemoveHost) {
    // A malformed id is refused before the store is touched, and removeHost returning false also
    // becomes 404.
    if (!isHostId(r.id) || !store_.removeHost(r.id, 0, settings_.now())) {
      return apiError(404, "not_found", "No such computer");
    }
    logEvent("operator " + quote(account.name) + " removed host " + r.id);
    // The removed host's id goes back in cutOff for the caller to act on.
    response.cutOff = {r.id};
    return response;
  }
  const auto open = sessions();
  // A session found among this instance's own is handed back in endSessions, and the answer is 204
  // with no body.
  const bool here = std::any_of(open.begin(), open.end(),
                                [&](const SessionSummary& s) { return s.sid == r.id; });
  if (here) {
    // Only the first eight characters of the session id go into the log.
    logEvent("operator " + quote(account.name) + " ended session " + r.id.substr(0, 8));
    response.endSessions = {r.id};
    return response;
  }
  // Carried by another instance: it is asked to end it, and answers nobody; 202 says so.
  for (const SharedSession& session : sessionsElsewhere()) {
    if (session.sid != r.id) continue;
    endSessionAt(store_, session.instance, session.sid);
    logEvent("operator " + quote(account.name) + " ended session " + r.id.substr(0, 8) +
             " at instance " + session.instance);
    response.status = 202;
    response.body = json::object{{"instance", session.instance}};
    return response;
  }
  return apiError(404, "not_found", "No such session");
}

std::vector<SharedSession> CloudApi::sessionsElsewhere() {
  // An instance that is not clustered has no peers, so the store is not asked.
  if (!settings_.clustered) return {};
  std::vector<SharedSession> out;
  for (SharedSession& session :
       store_.sharedSessions(settings_.now() - settings_.limits.presenceTimeout)) {
    if (session.instance != settings_.instanceId) out.push_back(std::move(session));
  }
  return out;
}

ApiResponse CloudApi::overview() {
  // hostsOf groups each account's host objects by account id. accountOf maps each host id back to
  // its account for the session list below.
  std::map<std::int64_t, json::array> hostsOf;
  std::map<std::string, std::int64_t> accountOf;
  for (const HostRecord& host : store_.hosts(0)) {
    // An empty holder means no instance holds the host's control connection: online is false and
    // instance is an empty string.
    const auto holder = holderOf(host.id);
    accountOf[host.id] = host.accountId;
    hostsOf[host.accountId].push_back(json::object{{"id", host.id},
                                                   {"name", host.name},
                                                   {"os", host.os},
                                                   {"version", host.version},
                                                   {"online", holder.has_value()},
                                                   {"instance", holder.value_or("")},
                                                   {"last_seen", host.lastSeen}});
  }
  json::array accounts;
  for (const Account& account : store_.accounts()) {
    accounts.push_back(json::object{{"id", account.id},
                                    {"name", account.name},
                                    {"email", account.email},
                                    {"operator", account.isOperator},
                                    {"hosts", std::move(hostsOf[account.id])}});
  }
  // This instance's sessions as they are, then those of the others as they last shared them
  // (at most a presence interval ago).
  std::vector<SharedSession> all;
  const double now = settings_.now();
  for (const SessionSummary& s : sessions()) {
    // A local session's age is turned into an opening time so local and shared sessions share one
    // shape. For example, age 30 at now 1000 gives openedAt 970, which the age below turns back
    // into 30.
    all.push_back({s.sid, settings_.instanceId, s.hostId, now - s.age, s.bytesToHost, s.bytesToClient});
  }
  for (SharedSession& session : sessionsElsewhere()) all.push_back(std::move(session));
  json::array open;
  for (const SharedSession& session : all) {
    // A session whose host is not among the stored hosts is reported with account_id 0.
    const auto owner = accountOf.find(session.hostId);
    open.push_back(json::object{{"sid", session.sid},
                                {"host_id", session.hostId},
                                {"account_id", owner == accountOf.end() ? 0 : owner->second},
                                {"instance", session.instance},
                                {"age", std::max(0.0, now - session.openedAt)},
                                {"bytes_to_host", session.bytesToHost},
                                {"bytes_to_client", session.bytesToClient}});
  }
  ApiResponse response;
  response.body = json::object{
      {"instance", settings_.instanceId}, {"accounts", std::move(accounts)}, {"sessions", std::move(open)}};
  return response;
}

}  // namespace nimbrel::cloud
