#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud_server/limits.hpp"
#include "cloud_server/metrics.hpp"
#include "cloud_server/rate_limiter.hpp"
#include "cloud_server/request.hpp"
#include "cloud_server/store.hpp"

namespace nimbrel::cloud {

// An HTTP request as the API sees it.
struct ApiRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string body;
  std::string clientAddress;
  std::string host;     // the Host header, for relay URLs when no public URL is set
  bool secure = false;  // arrived over TLS
};

struct ApiResponse {
  int status = 200;
  std::optional<boost::json::object> body;  // nothing: no body (204), or the text below
  std::string text;                         // a text body (the metrics), when there is no JSON
  std::optional<double> retryAfter;         // seconds, for "Retry-After"
  std::string allow;                        // for 405
  std::vector<std::string> cutOff;          // hosts whose relay connections must end (4410)
  std::vector<std::string> endSessions;     // relayed sessions the operator ends
};

// A relayed session as the operator sees it.
struct SessionSummary {
  std::string sid;
  std::string hostId;
  double age = 0;  // seconds since it opened (or began waiting for its host)
  std::uint64_t bytesToHost = 0;
  std::uint64_t bytesToClient = 0;
};

// An error answer: {"error": {"code": code, "message": message}}.
ApiResponse apiError(int status, std::string_view code, std::string_view message);

// The relay's WebSocket base URL ("wss://relay.example.org", "ws://127.0.0.1:8443"): from the
// public URL when there is one (http becomes ws, https wss), else from the request's Host
// header, else from `listenAddress`.
std::string relayBase(const std::string& publicUrl, const std::string& hostHeader, bool secure,
                      const std::string& listenAddress);

// The HTTP API: each call is a function of the request, the store and the time. Blocking (the
// store may sync to disk): run it on the worker, never on the network thread.
class CloudApi {
 public:
  struct Settings {
    Limits limits;
    std::string publicUrl;      // may be empty
    std::string listenAddress;  // "127.0.0.1:8443"
    std::function<double()> now;                              // seconds since the epoch
    std::function<bool(const std::string& hostId)> isOnline;  // thread-safe
    std::string instanceId{};  // this instance's name, in the overview and the health answer
    // Thread-safe views of the relay, for the operator and the metrics; may be empty.
    std::function<std::vector<SessionSummary>()> sessions{};
    std::function<void(MetricsSnapshot&)> addRelayFigures{};
    ServiceMetrics* metrics = nullptr;  // counts requests and refusals when set
    bool clustered = false;  // instances share the store: hosts may be online at another
  };

  CloudApi(Store& store, Settings settings);

  ApiResponse handle(const ApiRequest& request);

  // For the relay's upgrades: the host behind a relay token (of a session socket, or of a
  // control connection), and a ticket used up.
  Credential relayCredential(const std::string& token, bool forSession);
  Credential useTicket(const std::string& ticket);

  const Limits& limits() const { return settings_.limits; }

 private:
  ApiResponse dispatch(const ApiRequest& request);
  // Calls made with a host token, and with an account token.
  ApiResponse forHost(const ApiRequest& request, Endpoint endpoint,
                      const std::optional<std::string>& token, const boost::json::object& body);
  ApiResponse forAccount(const ApiRequest& request, const Route& route,
                         const std::optional<std::string>& token, const boost::json::object& body);
  std::optional<ApiResponse> limited(RateLimiter& limiter, const std::string& key,
                                     std::string_view what);
  ApiResponse enroll(const ApiRequest& request, const boost::json::object& body);
  ApiResponse poll(const boost::json::object& body);
  ApiResponse relayToken(const ApiRequest& request, const HostRecord& host,
                         const boost::json::object& body);
  ApiResponse claim(const Account& account, const boost::json::object& body);
  ApiResponse listHosts(const Account& account);
  ApiResponse removeHost(const Account& account, const std::string& hostId);
  ApiResponse ticket(const ApiRequest& request, const Account& account, const std::string& hostId);
  ApiResponse health();
  ApiResponse metrics(const ApiRequest& request, const std::optional<std::string>& token);
  ApiResponse forOperator(const Account& account, const Route& route);
  ApiResponse overview();
  std::vector<SessionSummary> sessions() const;
  // The sessions other instances carry, as they last shared them in the store.
  std::vector<SharedSession> sessionsElsewhere();
  // The instance holding the host's control connection, when one does.
  std::optional<std::string> holderOf(const std::string& hostId);

  Store& store_;
  Settings settings_;
  RateLimiter enrollLimiter_;
  RateLimiter pollLimiter_;
  RateLimiter relayTokenLimiter_;
  RateLimiter ticketLimiter_;
  RateLimiter claimLimiter_;
};

}  // namespace nimbrel::cloud
