#include "net/url.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/params_encoded_view.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>

namespace nimbrel {

namespace urls = boost::urls;

namespace {

// Boost.URL 1.81's parsers meet an empty view without data (what a default std::string_view
// holds) with strlen of a null pointer: an empty text is given data.
urls::string_view view(std::string_view text) {
  return text.empty() ? urls::string_view("") : urls::string_view(text.data(), text.size());
}

// Boost.URL 1.81's parse_query keeps the text up to the next zero byte rather than the view it
// was given, so a query that ends inside a larger buffer (a request target) would take what
// follows into its last value. Queries are parsed from a terminated copy.
std::optional<urls::params_encoded_view> parseQuery(const std::string& terminated) {
  auto parsed = urls::parse_query(terminated);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<WebSocketUrl> parseUrl(std::string_view text, urls::scheme plain,
                                     urls::scheme secure) {
  const auto parsed = urls::parse_uri(view(text));
  if (!parsed) return std::nullopt;
  const urls::url_view& url = *parsed;
  WebSocketUrl out;
  if (url.scheme_id() == secure) {
    out.tls = true;
  } else if (url.scheme_id() != plain) {
    return std::nullopt;
  }
  if (url.has_userinfo() || !url.has_authority()) return std::nullopt;
  const std::string_view host = url.encoded_host_address();
  // A name that needs escapes is no host name a resolver knows.
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  const std::uint16_t defaultPort = out.tls ? 443 : 80;
  out.port = defaultPort;
  if (const std::string_view port = url.port(); !port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  const std::string_view path = url.encoded_path();
  // After an authority a path starts with "/"; Boost 1.81 reads "host:8o/" as port 8 and a
  // path "o/".
  if (!path.empty() && path.front() != '/') return std::nullopt;
  out.target = path.empty() ? "/" : std::string(path);
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  const std::string bracketed =
      url.host_type() == urls::host_type::ipv6 ? "[" + out.host + "]" : out.host;
  out.hostHeader =
      out.port == defaultPort ? bracketed : bracketed + ":" + std::to_string(out.port);
  return out;
}

}  // namespace

std::optional<WebSocketUrl> parseWebSocketUrl(std::string_view text) {
  return parseUrl(text, urls::scheme::ws, urls::scheme::wss);
}

std::optional<WebSocketUrl> parseHttpUrl(std::string_view text) {
  return parseUrl(text, urls::scheme::http, urls::scheme::https);
}

bool isLoopbackHost(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(lower, error);
  return !error && address.is_loopback();
}

bool validQuery(std::string_view query) { return parseQuery(std::string(query)).has_value(); }

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  const std::string terminated(query);
  const auto parsed = parseQuery(terminated);
  if (!parsed) return std::nullopt;
  urls::encoding_opts browsers;
  browsers.space_as_plus = true;
  for (const urls::param& item : urls::params_view(*parsed, browsers)) {
    if (item.key == name) return item.value;
  }
  return std::nullopt;
}

std::optional<std::string> decodePathSegment(std::string_view segment) {
  const auto checked = urls::make_pct_string_view(view(segment));
  if (!checked) return std::nullopt;
  return checked->decode();
}

std::string encodeQueryValue(std::string_view value) {
  static constexpr urls::grammar::lut_chars kKept = urls::unreserved_chars + ",:@/";
  return urls::encode(view(value), kKept);
}

}  // namespace nimbrel
