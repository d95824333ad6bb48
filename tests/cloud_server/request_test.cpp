/*
 * Checks, one table row at a time, the pure functions the server runs on what arrives: routing of
 * method and target, credential and body parsing, listen and relay addresses, the command line,
 * per-network address keys and the PROXY protocol line. Each loop names its row through
 * SCOPED_TRACE or a streamed message, so a failure points at the case that broke. No test starts a
 * server or touches a store, so the tables can grow without any set-up.
 */
#include "cloud_server/request.hpp"

#include <gtest/gtest.h>

#include "cloud_server/cloud_api.hpp"
#include "cloud_server/command_line.hpp"
#include "cloud_server/proxy_header.hpp"

namespace nimbrel::cloud {
namespace {

TEST(Request, Routes) {
  struct Case {
    const char* method;
    const char* target;
    Endpoint endpoint;
    bool allowed;
    const char* id;
    const char* ticket;
  };
  // Rows cover a trailing slash (still enrol), a wrong method (endpoint kept, methodAllowed
  // false), an ignored query string, a percent-decoded id ("h%61bc" becomes "habc"), and a ticket
  // decoded from the query ("T%2Bx" becomes "T+x") even after other parameters. An encoded slash,
  // a bad escape, too many segments, upper case, a missing or doubled leading slash and an empty
  // target all give unknown.
  const Case cases[] = {
      {"POST", "/v1/enroll", Endpoint::enroll, true, "", ""},
      {"POST", "/v1/enroll/", Endpoint::enroll, true, "", ""},
      {"GET", "/v1/enroll", Endpoint::enroll, false, "", ""},
      {"POST", "/v1/enroll/poll", Endpoint::enrollPoll, true, "", ""},
      {"POST", "/v1/host/relay-token", Endpoint::relayToken, true, "", ""},
      {"DELETE", "/v1/host", Endpoint::leave, true, "", ""},
      {"POST", "/v1/host", Endpoint::leave, false, "", ""},
      {"POST", "/v1/claim", Endpoint::claim, true, "", ""},
      {"GET", "/v1/hosts", Endpoint::listHosts, true, "", ""},
      {"GET", "/v1/hosts?x=1", Endpoint::listHosts, true, "", ""},
      {"DELETE", "/v1/hosts/habc", Endpoint::removeHost, true, "habc", ""},
      {"DELETE", "/v1/hosts/h%61bc", Endpoint::removeHost, true, "habc", ""},
      {"POST", "/v1/hosts/habc/ticket", Endpoint::hostTicket, true, "habc", ""},
      {"GET", "/v2/host", Endpoint::relayHost, true, "", ""},
      {"GET", "/v2/client/habc?ticket=T%2Bx", Endpoint::relayClient, true, "habc", "T+x"},
      {"GET", "/v2/client/habc?a=b&ticket=Q", Endpoint::relayClient, true, "habc", "Q"},
      {"GET", "/v2/host/session/s1", Endpoint::relaySession, true, "s1", ""},
      {"GET", "/healthz", Endpoint::health, true, "", ""},
      {"GET", "/", Endpoint::unknown, false, "", ""},
      {"GET", "", Endpoint::unknown, false, "", ""},
      {"GET", "v1/hosts", Endpoint::unknown, false, "", ""},
      {"GET", "//v1/hosts", Endpoint::unknown, false, "", ""},
      {"GET", "/v1/hosts/a%2Fb", Endpoint::unknown, false, "", ""},
      {"GET", "/v1/hosts/%zz", Endpoint::unknown, false, "", ""},
      {"GET", "/v1/hosts/a/b/c/d/e/f/g/h/i", Endpoint::unknown, false, "", ""},
      {"GET", "/V1/HOSTS", Endpoint::unknown, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // All four fields are compared on every row, so an unknown route must also leave id and ticket
    // empty.
    const Route r = route(c.method, c.target);
    EXPECT_EQ(r.endpoint, c.endpoint);
    EXPECT_EQ(r.methodAllowed, c.allowed);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.ticket, c.ticket);
  }
}

TEST(Request, BearerTokens) {
  // The scheme matches in any case, spaces before the scheme and around the token are dropped, and
  // a missing token, another scheme or no space after "Bearer" all give nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Bearer abc", "abc"},   {"bearer abc", "abc"}, {"BEARER  abc ", "abc"},
      {"  Bearer abc", "abc"}, {"Bearer ", {}},        {"Bearer", {}},
      {"Basic abc", {}},       {"", {}},               {"Bearerabc", {}},
  };
  for (const auto& [header, token] : cases) EXPECT_EQ(bearerToken(header), token) << header;
  // A 600-character token gives nothing, so the length bound lies below 600.
  EXPECT_FALSE(bearerToken("Bearer " + std::string(600, 'x')));
}

TEST(Request, Bodies) {
  std::string why;
  // An empty or whitespace-only body is accepted as no body. Only a JSON object passes: an array,
  // a number, a string, null, truncated JSON or a deeply nested array each fail and leave a reason
  // in why.
  EXPECT_TRUE(parseBody("", &why));
  EXPECT_TRUE(parseBody(" \r\n", &why));
  EXPECT_TRUE(parseBody(R"({"a":1})", &why));
  for (const char* bad : {"[]", "1", "\"x\"", "{", "{\"a\":}", "null",
                          "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"}) {
    why.clear();
    EXPECT_FALSE(parseBody(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
  // nullptr is passed for the reason, so parseBody must accept having nowhere to write one.
  const auto body = *parseBody(R"({"s":"text","n":5,"long":"abcdef"})", nullptr);
  // textField(body, key, maximum length, default): a string within the limit comes back as it is,
  // and a missing key gives the default, which may be nothing. A number, or "abcdef" against a
  // limit of 3, gives nothing even when a default is given.
  EXPECT_EQ(textField(body, "s", 10, std::nullopt), "text");
  EXPECT_EQ(textField(body, "missing", 10, std::string("dflt")), "dflt");
  EXPECT_EQ(textField(body, "missing", 10, std::nullopt), std::nullopt);
  EXPECT_EQ(textField(body, "n", 10, std::string()), std::nullopt);
  EXPECT_EQ(textField(body, "long", 3, std::string()), std::nullopt);
}

TEST(Request, ListenAddresses) {
  struct Case {
    const char* text;
    bool valid;
    const char* address;
    int port;
    bool loopback;
  };
  // IPv6 needs brackets, so "::1:443" is refused. Host names, a missing or empty port, a port
  // above 65535 and a port with letters are refused. Port 0 is taken. All of 127/8 and ::1 count
  // as loopback, the wildcard addresses do not.
  const Case cases[] = {
      {"127.0.0.1:8443", true, "127.0.0.1", 8443, true},
      {"127.1.2.3:0", true, "127.1.2.3", 0, true},
      {"[::1]:443", true, "::1", 443, true},
      {"0.0.0.0:443", true, "0.0.0.0", 443, false},
      {"[::]:443", true, "::", 443, false},
      {"192.0.2.7:80", true, "192.0.2.7", 80, false},
      {"::1:443", false, "", 0, false},
      {"localhost:443", false, "", 0, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:8x", false, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!parsed) continue;
    EXPECT_EQ(parsed->address, c.address);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->loopback, c.loopback);
  }
}

TEST(Request, RelayBase) {
  struct Case {
    const char* publicUrl;
    const char* host;
    bool secure;
    const char* base;
  };
  // A public URL wins and the secure flag is then ignored: http becomes ws and https becomes wss,
  // in any case of the scheme, with the trailing slash dropped, and ws or wss is kept. Without
  // one, the host is used with a scheme set by secure. A host with a path or query, or an empty
  // host, falls back to the last argument.
  const Case cases[] = {
      {"https://cloud.example.org/", "", false, "wss://cloud.example.org"},
      {"HTTP://cloud.example.org:8080", "", true, "ws://cloud.example.org:8080"},
      {"wss://relay.example.org", "", false, "wss://relay.example.org"},
      {"", "127.0.0.1:9000", false, "ws://127.0.0.1:9000"},
      {"", "cloud.example.org", true, "wss://cloud.example.org"},
      {"", "evil/path?x", false, "ws://127.0.0.1:1"},
      {"", "", true, "wss://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayBase(c.publicUrl, c.host, c.secure, "127.0.0.1:1"), c.base)
        << c.publicUrl << " " << c.host;
  }
}

TEST(CommandLine, Commands) {
  using Command = CommandLine::Command;
  struct Case {
    std::vector<std::string> args;
    std::optional<Command> command;  // nothing: refused
  };
  // serve needs both --data and --listen, and --cert alone is refused. --max-sessions-per-host
  // must be a positive integer. --relay-token-lifetime must be plain seconds, not 0 and not
  // 604801, and must have a value. The listen address is not checked here: "x:1" is taken. Unknown
  // commands, subcommands or options are refused, and a help flag wins even before a bogus option.
  const std::vector<Case> cases = {
      {{"serve", "--data", "d", "--listen", "127.0.0.1:1"}, Command::serve},
      {{"serve", "--data", "d"}, {}},
      {{"serve", "--listen", "127.0.0.1:1"}, {}},
      {{"serve", "--data", "d", "--listen", "x:1", "--cert", "c"}, {}},
      {{"serve", "--data", "d", "--listen", "x:1", "--max-sessions-per-host", "0"}, {}},
      {{"serve", "--data", "d", "--listen", "x:1", "--max-sessions-per-host", "3x"}, {}},
      {{"serve", "--data", "d", "--listen", "x:1", "--relay-token-lifetime", "0"}, {}},
      {{"serve", "--data", "d", "--listen", "x:1", "--relay-token-lifetime", "1h"}, {}},
      {{"serve", "--data", "d", "--listen", "x:1", "--relay-token-lifetime", "604801"}, {}},
      {{"serve", "--data", "d", "--listen", "x:1", "--relay-token-lifetime"}, {}},
      {{"account", "add", "alice", "--email", "a@b", "--data", "d"}, Command::accountAdd},
      {{"account", "remove", "alice", "--data", "d"}, {}},
      {{"account", "add", "--data", "d"}, {}},
      {{"claim", "ABCD-EFGH", "--account", "alice", "--data", "d"}, Command::claim},
      {{"claim", "ABCD-EFGH", "--data", "d"}, {}},
      {{"hosts", "--data", "d"}, Command::hosts},
      {{"hosts", "--account", "alice", "--data", "d"}, Command::hosts},
      {{"remove", "habc", "--data", "d"}, Command::remove},
      {{"remove", "--data", "d"}, {}},
      {{"frobnicate", "--data", "d"}, {}},
      {{"hosts", "--data"}, {}},
      {{"hosts", "--data", "d", "--bogus"}, {}},
      {{}, {}},
      {{"--help"}, Command::help},
      {{"hosts", "-h", "--bogus"}, Command::help},
      {{"--version"}, Command::version},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    if (!c.command) {
      EXPECT_THROW(parseCommandLine(c.args), std::invalid_argument);
      continue;
    }
    EXPECT_EQ(parseCommandLine(c.args).command, *c.command);
  }
  // One line with every serve option, to check that each value lands in its own field.
  const auto line = parseCommandLine({"serve", "--data", "d", "--listen", "0.0.0.0:443", "--cert",
                                      "c.pem", "--key", "k.pem", "--public-url", "https://x",
                                      "--max-sessions-per-host", "3", "--relay-token-lifetime",
                                      "120"});
  EXPECT_EQ(line.data, "d");
  EXPECT_EQ(line.cert, "c.pem");
  EXPECT_EQ(line.key, "k.pem");
  EXPECT_EQ(line.publicUrl, "https://x");
  EXPECT_EQ(line.maxSessionsPerHost, 3);
  EXPECT_EQ(line.relayTokenLifetime, 120);
  // Without the option the lifetime is 0.
  EXPECT_EQ(parseCommandLine({"serve", "--data", "d", "--listen", "x:1"}).relayTokenLifetime, 0);

  // Under systemd the unit's StateDirectory is the data directory unless a store is named.
  EXPECT_EQ(parseCommandLine({"hosts"}, "/var/lib/nimbrel-cloud:/var/lib/other").data,
            "/var/lib/nimbrel-cloud");
  EXPECT_EQ(parseCommandLine({"hosts", "--data", "d"}, "/var/lib/nimbrel-cloud").data, "d");
  const auto shared = parseCommandLine({"hosts", "--store", "postgresql://db/n"}, "/var/lib/x");
  EXPECT_TRUE(shared.data.empty());
  EXPECT_THROW(parseCommandLine({"hosts"}, ""), std::invalid_argument);
}

// An IPv4 address is its own key, and an IPv4-mapped one is reduced to it. Any IPv6 address
// becomes its /64 prefix, with a zone index dropped. Text that is no address passes through
// unchanged.
TEST(Request, AddressKeysCountAnIpv6Slash64AsOneAddress) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1%1", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressKey(c.address), c.key) << c.address;
}

}  // namespace
}  // namespace nimbrel::cloud

namespace nimbrel::cloud {
namespace {

// The PROXY protocol's line: the client it names, what is not yet whole, and what is refused
// (a wrong family, a bad address or port, a line too long, anything but the line first).
TEST(ProxyHeader, NamesTheClientAndRefusesWhatIsNotTheLine) {
  using State = ProxyHeader::State;
  // 11 + 120 = 131 bytes with no line end: above the 107 bytes a version 1 PROXY line may take, so
  // it is malformed rather than incomplete.
  const std::string longLine = "PROXY TCP4 " + std::string(120, '1');
  struct Case {
    std::string bytes;
    State state;
    std::string source;
    std::size_t length;
  };
  // length counts through the CRLF: in the first row, 42 bytes of line plus 2 give 44, and the
  // HTTP bytes after it are left for the request. UNKNOWN names no source, whatever follows it.
  // Mismatched family and address, port 65536, a leading zero, a host name, a missing field, and
  // anything other than the line first are malformed.
  const std::vector<Case> cases = {
      {"PROXY TCP4 203.0.113.7 10.0.0.11 51234 443\r\nGET / HTTP/1.1", State::complete,
       "203.0.113.7", 44},
      {"PROXY TCP6 2001:db8::1 2001:db8::2 51234 443\r\n", State::complete, "2001:db8::1", 46},
      {"PROXY UNKNOWN\r\n", State::complete, "", 15},
      {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", State::complete, "", 35},
      {"PRO", State::incomplete, "", 0},
      {"PROXY TCP4 203.0.113.7 10.0.0.11 5", State::incomplete, "", 0},
      {"GET / HTTP/1.1\r\n", State::malformed, "", 0},
      {"PROXY TCP4 2001:db8::1 10.0.0.11 1 2\r\n", State::malformed, "", 0},
      {"PROXY TCP6 203.0.113.7 10.0.0.11 1 2\r\n", State::malformed, "", 0},
      {"PROXY TCP4 203.0.113.7 10.0.0.11 65536 443\r\n", State::malformed, "", 0},
      {"PROXY TCP4 203.0.113.7 10.0.0.11 0443 443\r\n", State::malformed, "", 0},
      {"PROXY TCP4 example.org 10.0.0.11 1 2\r\n", State::malformed, "", 0},
      {"PROXY TCP4 203.0.113.7 10.0.0.11 1\r\n", State::malformed, "", 0},
      {longLine, State::malformed, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const ProxyHeader header = parseProxyHeader(c.bytes);
    EXPECT_EQ(header.state, c.state);
    EXPECT_EQ(header.source, c.source);
    // length is only meaningful for a complete line, so it is compared only then.
    if (c.state == State::complete) {
      EXPECT_EQ(header.length, c.length);
    }
  }
}

}  // namespace
}  // namespace nimbrel::cloud
