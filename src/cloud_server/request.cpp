/*
 * Turns a raw HTTP request line and headers into plain values. route splits the target into path
 * and query. segments decodes and bounds the path, and a chain of exact pattern matches picks the
 * endpoint, the one method it takes and any id from the path. bearerToken, parseBody and textField
 * each check one input and return nothing when it doesn't fit. addressKey and parseListenAddress
 * normalise addresses with Boost.Asio's parser. No function keeps state between calls.
 */
#include "cloud_server/request.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <algorithm>
#include <charconv>

#include "net/url.hpp"

namespace nimbrel::cloud {
namespace {

// Splits "/a/b/c" into its segments; nothing for a path with empty segments other than a
// single trailing slash.
std::optional<std::vector<std::string>> segments(std::string_view path) {
  // Only absolute paths are taken: "" or "v1/hosts" give nothing, so route leaves the endpoint
  // unknown.
  if (path.empty() || path[0] != '/') return std::nullopt;
  path.remove_prefix(1);
  // Dropping one trailing slash lets "/v1/hosts/" match like "/v1/hosts". "/v1//hosts" still fails
  // at the empty-piece check, and "/" becomes zero segments, which no pattern matches.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (piece.empty()) return std::nullopt;
    auto decoded = decodePathSegment(piece);
    // Each segment is decoded on its own, so a "%2F" cannot make a new boundary. A decoded slash
    // is refused rather than being matched as two segments.
    if (!decoded || decoded->find('/') != std::string::npos) return std::nullopt;
    out.push_back(std::move(*decoded));
    // Collection stops as soon as a ninth segment appears, so a path with many segments costs at
    // most nine decodes.
    if (out.size() > 8) return std::nullopt;
    // For the last piece find gave npos and substr took the rest; emptying path here ends the
    // loop.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return out;
}

}  // namespace

Route route(std::string_view method, std::string_view target) {
  Route r;
  // Only the first '?' splits the target; with none, substr(0, npos) keeps the whole target as the
  // path and the query is empty.
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  const auto parts = segments(path);
  if (!parts) return r;
  const auto& p = *parts;
  // "*" stands for any one segment, and lengths must be equal, so "/v1/hosts/x/y" does not match
  // {"v1", "hosts", "*"}.
  const auto is = [&](std::initializer_list<std::string_view> expected) {
    if (p.size() != expected.size()) return false;
    std::size_t i = 0;
    for (std::string_view e : expected) {
      if (e != "*" && p[i] != e) return false;
      ++i;
    }
    return true;
  };
  // The method comparison is exact and case-sensitive: "post" does not count as POST.
  const auto set = [&](Endpoint endpoint, std::string_view allowed) {
    r.endpoint = endpoint;
    r.allow = std::string(allowed);
    r.methodAllowed = method == allowed;
  };
  // No two patterns here can match the same path (each differs in length or in a literal segment),
  // so the order of this chain changes only how many comparisons run.
  if (is({"v1", "enroll"})) {
    set(Endpoint::enroll, "POST");
  } else if (is({"v1", "enroll", "poll"})) {
    set(Endpoint::enrollPoll, "POST");
  } else if (is({"v1", "host", "relay-token"})) {
    set(Endpoint::relayToken, "POST");
  } else if (is({"v1", "host"})) {
    set(Endpoint::leave, "DELETE");
  } else if (is({"v1", "claim"})) {
    set(Endpoint::claim, "POST");
  } else if (is({"v1", "hosts"})) {
    set(Endpoint::listHosts, "GET");
  } else if (is({"v1", "hosts", "*"})) {
    set(Endpoint::removeHost, "DELETE");
    // The id is the percent-decoded segment as it stands; its shape is not checked here.
    r.id = p[2];
  } else if (is({"v1", "hosts", "*", "ticket"})) {
    set(Endpoint::hostTicket, "POST");
    r.id = p[2];
  } else if (is({"healthz"})) {
    set(Endpoint::health, "GET");
  } else if (is({"metrics"})) {
    set(Endpoint::metrics, "GET");
  } else if (is({"v1", "operator", "overview"})) {
    set(Endpoint::operatorOverview, "GET");
  } else if (is({"v1", "operator", "hosts", "*"})) {
    set(Endpoint::operatorRemoveHost, "DELETE");
    r.id = p[3];
  } else if (is({"v1", "operator", "sessions", "*"})) {
    set(Endpoint::operatorEndSession, "DELETE");
    r.id = p[3];
  } else if (is({"v2", "host"})) {
    set(Endpoint::relayHost, "GET");
  } else if (is({"v2", "client", "*"})) {
    set(Endpoint::relayClient, "GET");
    r.id = p[2];
    // A missing ticket and "?ticket=" both end up as an empty string.
    r.ticket = queryValue(query, "ticket").value_or("");
  } else if (is({"v2", "host", "session", "*"})) {
    set(Endpoint::relaySession, "GET");
    r.id = p[3];
  }
  // For an unmatched path r keeps endpoint unknown, methodAllowed false and an empty allow.
  return r;
}

bool isWebSocketEndpoint(Endpoint endpoint) {
  return endpoint == Endpoint::relayHost || endpoint == Endpoint::relayClient ||
         endpoint == Endpoint::relaySession;
}

std::optional<std::string> bearerToken(std::string_view authorization) {
  // Only leading whitespace is skipped here. The character right after "bearer" must be a plain
  // space, because the scheme includes it; further spaces or tabs are trimmed afterwards.
  while (!authorization.empty() && (authorization.front() == ' ' || authorization.front() == '\t')) {
    authorization.remove_prefix(1);
  }
  constexpr std::string_view scheme = "bearer ";
  // The check uses <=, so "Bearer " with nothing after it fails here; at least one byte must
  // follow the scheme.
  if (authorization.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = authorization[i];
    // ASCII-only lowercasing keeps the locale out of it, so "BeArEr " matches.
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return std::nullopt;
  }
  std::string_view token = authorization.substr(scheme.size());
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  // A token of only spaces trims to empty and is refused, as is one of 513 bytes or more.
  if (token.empty() || token.size() > 512) return std::nullopt;
  return std::string(token);
}

std::optional<boost::json::object> parseBody(std::string_view body, std::string* error) {
  const auto fail = [&](std::string why) -> std::optional<boost::json::object> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  // A body of only whitespace counts as {}, like an empty one.
  std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return boost::json::object();
  boost::json::parse_options options;
  // Deeper nesting makes parse fail, so 17 nested arrays are reported as "not valid JSON".
  options.max_depth = 16;
  boost::system::error_code code;
  boost::json::value value = boost::json::parse(body, code, {}, options);
  if (code) return fail("the body is not valid JSON");
  if (!value.is_object()) return fail("the body must be a JSON object");
  return std::move(value.get_object());
}

std::optional<std::string> textField(const boost::json::object& body, std::string_view key,
                                     std::size_t maxLength, std::optional<std::string> fallback) {
  const boost::json::value* value = body.if_contains(key);
  // An explicit null counts as absent: {"name": null} yields the fallback.
  if (!value || value->is_null()) return fallback;
  // The length is counted in bytes of the UTF-8 text, not in characters.
  if (!value->is_string() || value->get_string().size() > maxLength) return std::nullopt;
  return std::string(value->get_string());
}

std::string addressKey(std::string_view text) {
  boost::system::error_code bad;
  const auto address = boost::asio::ip::make_address(std::string(text), bad);
  if (bad) return std::string(text);
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  // Bytes 8 to 15 hold the lower 64 bits. Zeroing them leaves only the prefix, so every address in
  // one /64 yields the same key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  // The last colon is taken as the port separator, so "[::1]:8080" splits before "8080". A
  // trailing colon with no port fails.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  unsigned value = 0;
  // from_chars into unsigned refuses a sign. "80x" fails the end check and "70000" fails the range
  // check.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  boost::system::error_code bad;
  // make_address takes only numeric addresses, so a name such as "localhost" is refused.
  const auto address = boost::asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  // to_string gives the canonical form, so "[::0:1]:80" is stored as "::1".
  return ListenAddress{address.to_string(), static_cast<std::uint16_t>(value), address.is_loopback()};
}

}  // namespace nimbrel::cloud
