/*
 * Speaks the cloud service's JSON-over-HTTP API for a host: enrolment, polling for the claim,
 * asking for a relay token and leaving. Every call goes through CloudAPI::request, which builds
 * the URL, refuses addresses that are neither TLS nor loopback, adds the user agent, bearer token
 * and JSON body, and turns the answer into a status, an object body and an optional Retry-After.
 * Each endpoint method then decides by status and throws CloudHTTPError, whose text comes from the
 * answer's error object, for what it does not accept.
 */
#include "cloud/cloud_api.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>

#include "base/version.hpp"
#include "cloud/json_fields.hpp"
#include "net/url.hpp"

namespace nimbrel {

namespace json = boost::json;

namespace {

// The most specific text wins: the message, then the code, then the bare status, so status 503
// with neither gives "HTTP 503".
std::string describe(int status, const std::string& code, const std::string& message) {
  if (!message.empty()) return message;
  if (!code.empty()) return code;
  return "HTTP " + std::to_string(status);
}

// The error an answer carries: {"error": {"code", "message"}}, empty texts for what is missing.
CloudHTTPError errorFrom(const CloudAPI::Response& response, bool withRetry) {
  // A body without an "error" object, or an answer whose body was not JSON, leaves both texts
  // empty.
  std::string code, message;
  if (const json::value* error = response.body.if_contains("error"); error && error->is_object()) {
    code = textAt(error->get_object(), "code");
    message = textAt(error->get_object(), "message");
  }
  // Only the relay token call passes withRetry, so the Retry-After delay reaches the caller only
  // there, where a 429 is told apart.
  return CloudHTTPError(response.status, code, message,
                        withRetry ? response.retryAfter : std::nullopt);
}

// Built outside the coroutines: g++ 12 mishandles braced JSON initialisers inside them.
json::object enrolBody(const std::string& hostID, const std::string& name,
                       const std::string& hostToken) {
  json::object body{
      {"local_id", hostID}, {"name", name}, {"os", "linux"}, {"version", hostVersion()}};
  // The token is sent only when the host already has one; an empty token leaves the field out
  // entirely.
  if (!hostToken.empty()) body["host_token"] = hostToken;
  return body;
}
json::object pollBody(const std::string& pollToken) { return {{"poll_token", pollToken}}; }
json::object relayTokenBody(const std::string& name) {
  return {{"name", name}, {"version", hostVersion()}};
}

}  // namespace

// The exception's what() is fixed here from describe, while code, message and delay stay readable
// apart.
CloudHTTPError::CloudHTTPError(int status, std::string code, std::string message,
                               std::optional<double> retryAfter)
    : std::runtime_error(describe(status, code, message)),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      retryAfter_(retryAfter) {}

// Reads a Retry-After value given in seconds. Spaces and tabs around it are dropped, and only
// digits with at most one point are taken: " 30 " gives 30 and "1.5" gives 1.5, while a date, a
// sign or a lone "." gives nothing.
std::optional<double> parseRetryAfter(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // A plain decimal number: digits with at most one point, nothing else.
  bool digit = false, point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The character check alone does not prove the whole text parsed, so the end position and a
  // finite result are checked too.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> cloudRequestUrl(std::string_view base, std::string_view path) {
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = std::string(base) + std::string(path);
  if (!parseHttpUrl(url)) return std::nullopt;
  return url;
}

bool urlMayCarryTokens(std::string_view url) {
  auto parsed = parseHttpUrl(url);
  if (!parsed) parsed = parseWebSocketUrl(url);
  // An address counts as usable for tokens when it parses as HTTP or WebSocket and uses TLS or
  // names a loopback host.
  return parsed && (parsed->tls || isLoopbackHost(parsed->host));
}

CloudAPI::CloudAPI(std::string base, std::shared_ptr<HttpClient> http)
    : base_(std::move(base)), http_(std::move(http)) {}

boost::asio::awaitable<CloudAPI::Response> CloudAPI::request(
    std::string method, std::string path, std::optional<std::string> token,
    std::optional<json::object> body) {
  const auto url = cloudRequestUrl(base_, path);
  // Both refusals here carry status 0, which marks an error raised before anything was sent.
  if (!url) throw CloudHTTPError(0, "bad_url", "Bad API URL");
  // Enrolment answers carry tokens too: the whole API is spoken encrypted only.
  if (!urlMayCarryTokens(*url)) {
    throw CloudHTTPError(0, "insecure_url",
                         "The cloud API address must use https (plain http only to this "
                         "computer): " + base_);
  }
  HttpRequest http;
  http.method = std::move(method);
  http.url = *url;
  http.headers["User-Agent"] = std::string("nimbrel-host-linux/") + hostVersion();
  if (token) http.headers["Authorization"] = "Bearer " + *token;
  if (body) {
    http.headers["Content-Type"] = "application/json";
    http.body = json::serialize(*body);
  }
  HttpResponse answer = co_await http_->perform(std::move(http));
  Response response;
  response.status = answer.status;
  boost::system::error_code error;
  // A body that is not JSON, or is JSON but not an object, leaves the response body empty, so the
  // status alone decides.
  json::value parsed = json::parse(answer.body, error);
  if (!error && parsed.is_object()) response.body = std::move(parsed.get_object());
  if (auto it = answer.headers.find("retry-after"); it != answer.headers.end()) {
    response.retryAfter = parseRetryAfter(it->second);
  }
  co_return response;
}

boost::asio::awaitable<json::object> CloudAPI::enroll(std::string hostID, std::string name,
                                                     std::string hostToken) {
  Response response =
      co_await request("POST", "/v1/enroll", std::nullopt, enrolBody(hostID, name, hostToken));
  // Any status but 200 is an error, its retry delay left out.
  if (response.status != 200) throw errorFrom(response, false);
  co_return std::move(response.body);
}

boost::asio::awaitable<CloudAPI::Poll> CloudAPI::pollEnrollment(std::string pollToken) {
  Response response =
      co_await request("POST", "/v1/enroll/poll", std::nullopt, pollBody(pollToken));
  // 200 means claimed and carries the claim's details, 202 still waiting, 410 the poll token has
  // expired; any other status throws.
  if (response.status == 200) co_return Poll{PollState::claimed, std::move(response.body)};
  if (response.status == 202) co_return Poll{PollState::pending, {}};
  if (response.status == 410) co_return Poll{PollState::expired, {}};
  throw errorFrom(response, false);
}

boost::asio::awaitable<CloudAPI::RelayCredentials> CloudAPI::relayToken(std::string hostToken,
                                                                       std::string name) {
  Response response =
      co_await request("POST", "/v1/host/relay-token", std::move(hostToken), relayTokenBody(name));
  // The URL is read before the check, but it is used only once the check below has passed.
  const std::string url = textAt(response.body, "relay_url");
  const json::value* token = response.body.if_contains("token");
  // A 200 whose relay_url or token is missing or not a string is thrown like a failed status.
  if (response.status != 200 || !response.body.contains("relay_url") ||
      !response.body.at("relay_url").is_string() || !token || !token->is_string()) {
    throw errorFrom(response, true);
  }
  RelayCredentials credentials;
  credentials.url = url;
  credentials.token = std::string(token->get_string());
  // The lifetime stays unset unless "expires_in" is a number.
  if (const json::value* lifetime = response.body.if_contains("expires_in");
      lifetime && lifetime->is_number()) {
    credentials.lifetime = lifetime->to_number<double>();
  }
  co_return credentials;
}

boost::asio::awaitable<void> CloudAPI::leave(std::string hostToken) {
  Response response = co_await request("DELETE", "/v1/host", std::move(hostToken), std::nullopt);
  const int s = response.status;
  // 401 and 404 are taken as having left already, as are 200 and 204; only other statuses throw.
  if (s != 200 && s != 204 && s != 401 && s != 404) throw errorFrom(response, false);
}

}  // namespace nimbrel
