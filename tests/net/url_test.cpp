#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbrel {
namespace {

struct UrlCase {
  std::string text;
  bool http;  // parsed as http(s) rather than ws(s)
  std::optional<WebSocketUrl> expected;
};

bool operator==(const WebSocketUrl& a, const WebSocketUrl& b) {
  return a.tls == b.tls && a.host == b.host && a.port == b.port && a.target == b.target &&
         a.hostHeader == b.hostHeader;
}

TEST(Url, ConnectionPartsOfWebSocketAndHttpUrls) {
  const UrlCase cases[] = {
      {"ws://example.org/v2/host", false, WebSocketUrl{false, "example.org", 80, "/v2/host", "example.org"}},
      {"WSS://Example.org:8443", false, WebSocketUrl{true, "Example.org", 8443, "/", "Example.org:8443"}},
      {"ws://[::1]:7300/x?y=1#top", false, WebSocketUrl{false, "::1", 7300, "/x?y=1", "[::1]:7300"}},
      {"ws://host?ticket=a%20b", false, WebSocketUrl{false, "host", 80, "/?ticket=a%20b", "host"}},
      {"ws://host:/x", false, WebSocketUrl{false, "host", 80, "/x", "host"}},  // empty port
      {"https://relay.example:443/", true, WebSocketUrl{true, "relay.example", 443, "/", "relay.example"}},
      {"http://127.0.0.1:8080/v1", true, WebSocketUrl{false, "127.0.0.1", 8080, "/v1", "127.0.0.1:8080"}},
      {"ws://user:pw@host/", false, std::nullopt},
      {"ws://127.0.0.1:80@evil.example/", false, std::nullopt},
      {"ws:///path", false, std::nullopt},
      {"ws://host:0/", false, std::nullopt},
      {"ws://host:65536/", false, std::nullopt},
      {"ws://host:8o/", false, std::nullopt},
      {"ws://ho st/", false, std::nullopt},
      {"ws://ex%41mple.org/", false, std::nullopt},
      {"http://host/", false, std::nullopt},
      {"ws://host/", true, std::nullopt},
      {"host:80", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const UrlCase& c : cases) {
    const auto parsed = c.http ? parseHttpUrl(c.text) : parseWebSocketUrl(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_TRUE(*parsed == *c.expected) << c.text << " gave " << parsed->host << " "
                                          << parsed->port << " " << parsed->target << " "
                                          << parsed->hostHeader;
    }
  }
}

// Decides whether a token may travel without TLS: only what is surely this machine counts.
TEST(Url, LoopbackHosts) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},        {"LocalHost", true},          {"127.0.0.1", true},
      {"127.255.3.4", true},      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},  // the same address written out; the old parser said no
      {"127.1", false},           {"127.0.0.01", false},        {"0177.0.0.1", false},
      {"localhost.", false},      {"127.0.0.1.example.org", false},
      {"::ffff:127.0.0.1", false}, {"[::1]", false},            {"10.0.0.1", false},
      {"example.org", false},     {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(isLoopbackHost(host), loopback) << host;
}

// The host, the command-line client, the service and the browser app read a query alike; "+"
// was a plus to the client's old parser and a space to the service's and the browser's.
TEST(Url, QueryValuesDecodeAsBrowsersDo) {
  const struct {
    std::string query;
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {"n=Ana+Bob", "n", "Ana Bob"},
      {"n=Ana%2BBob", "n", "Ana+Bob"},
      {"n=%E2%9C%93&k=x", "n", "\xE2\x9C\x93"},
      {"a=1&ticket=t%26u&b=2", "ticket", "t&u"},
      {"flag&n=1", "flag", ""},
      {"n=first&n=second", "n", "first"},
      {"nn=1", "n", std::nullopt},
      {"", "n", std::nullopt},
      {"n=%zz", "n", std::nullopt},   // garbled: nothing, not the raw text
      {"n=a%", "n", std::nullopt},
      {"x=%zz&n=1", "n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.name), c.value) << c.query;
  // A request target without "?" gives an empty view with no data at all.
  EXPECT_EQ(queryValue(std::string_view(), "n"), std::nullopt);
  EXPECT_TRUE(validQuery(std::string_view()));
  // A request target's query ends inside the request's buffer: what follows is not its value.
  const std::string request = "ticket=T1&n=x HTTP/1.1\r\nHost: h";
  const std::string_view inside = std::string_view(request).substr(0, request.find(' '));
  EXPECT_EQ(queryValue(inside, "n"), "x");
  EXPECT_TRUE(validQuery(inside));
  EXPECT_FALSE(validQuery("a=%zz"));
  EXPECT_TRUE(validQuery("a=1&b"));
}

TEST(Url, PathSegmentsDecodeWithoutTurningPlusIntoSpace) {
  EXPECT_EQ(decodePathSegment("a%2Fb"), "a/b");
  EXPECT_EQ(decodePathSegment("a+b"), "a+b");
  EXPECT_EQ(decodePathSegment("%E2%9C%93"), "\xE2\x9C\x93");
  EXPECT_EQ(decodePathSegment("%G1"), std::nullopt);
  EXPECT_EQ(decodePathSegment("%4"), std::nullopt);
}

TEST(Url, EncodedQueryValuesReadBackUnchanged) {
  for (const std::string value :
       {"Ana + Bob's & Co", "a=b#c?d", "100%", "\xE2\x9C\x93 caf\xC3\xA9", "", "x\ty"}) {
    const std::string encoded = encodeQueryValue(value);
    EXPECT_EQ(encoded.find_first_of(" +&=#?%\t"), encoded.find('%')) << encoded;
    EXPECT_EQ(queryValue("n=" + encoded + "&m=1", "n"), value) << encoded;
  }
  EXPECT_EQ(encodeQueryValue("10.0.0.2,192.168.1.4:7300/-._~@"), "10.0.0.2,192.168.1.4:7300/-._~@");
  EXPECT_EQ(encodeQueryValue("a b+c"), "a%20b%2Bc");
}

}  // namespace
}  // namespace nimbrel
