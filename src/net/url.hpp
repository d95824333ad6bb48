#pragma once

// Every URL the host, the clients and the service read or write goes through here, on one
// parser (Boost.URL), so that they agree on what a link says and on which hosts are this
// machine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The parts of a ws:// or wss:// (or http:// or https://) URL that a connection needs.
struct WebSocketUrl {
  bool tls = false;
  std::string host;     // without brackets for an IPv6 literal
  std::uint16_t port = 0;
  std::string target;   // path and query, "/" at least
  std::string hostHeader;  // host, with ":port" when it is not the scheme's default
};

// Nothing when the text is not an absolute URL whose scheme, in any letter case, is ws or wss,
// or when its host is empty or percent-encoded, or its port invalid. User information is
// refused.
std::optional<WebSocketUrl> parseWebSocketUrl(std::string_view text);
// The same for http and https (`tls` set for https).
std::optional<WebSocketUrl> parseHttpUrl(std::string_view text);

// Whether a URL's host is this machine's loopback: "localhost" in any letter case, or an IPv4
// or IPv6 address that is a loopback address. Decides whether a secret may travel unencrypted.
bool isLoopbackHost(std::string_view host);

// The value of the first item called `name` in a query ("a=1&b=2", no "?"), decoded as browsers
// and HTML forms do ("+" is a space); "" for an item without "=". Nothing when there is no such
// item or the query is not a valid one (a stray "%" or a character a query cannot hold).
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

// Whether `query` is a valid query string at all.
bool validQuery(std::string_view query);

// A percent-encoded path segment decoded ("+" stays itself); nothing when it is malformed.
std::optional<std::string> decodePathSegment(std::string_view segment);

// `value` percent-encoded for a query item: letters, digits and "-._~,:@/" stay as they are,
// everything else (spaces, "+", "&", "=", bytes of UTF-8) is escaped.
std::string encodeQueryValue(std::string_view value);

}  // namespace nimbrel
