#include "app/pairing_link.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/encoding.hpp"
#include "net/url.hpp"

namespace nimbrel {
namespace {

// The four octets of a dotted-quad text, or nothing.
std::optional<std::array<int, 4>> octets(std::string_view text) {
  // Each pass takes the text up to the next dot. Only the fourth part may lack a dot, so "1.2.3"
  // and "1.2.3.4.5" both fail. from_chars must consume the whole part, so empty parts and parts
  // like "1a" fail, and every octet must be between 0 and 255.
  std::array<int, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (i == 3 && dot != std::string_view::npos) return std::nullopt;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (error != std::errc() || end != part.data() + part.size() || part.empty() || out[i] < 0 ||
        out[i] > 255) {
      return std::nullopt;
    }
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return out;
}

int preferenceRank(const std::array<int, 4>& a) {
  if (a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168)) {
    return 0;  // private ranges
  }
  if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return 1;  // shared address space (CGNAT, VPNs)
  return 2;
}

// The query of a pairing link (after "?"), or nothing.
std::optional<std::string_view> linkQuery(std::string_view link) {
  const auto question = link.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  return link.substr(question + 1);
}

// A query item's value, decoded; empty when absent.
std::string itemOf(std::string_view query, std::string_view name) {
  return queryValue(query, name).value_or("");
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> systemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  // A failed getifaddrs gives nothing rather than an empty list, so callers can tell the two
  // apart.
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    // getnameinfo needs the length of the family's own sockaddr; an address it cannot render
    // numerically is skipped.
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    out.push_back({entry->ifa_name ? entry->ifa_name : "", (entry->ifa_flags & IFF_UP) != 0,
                   (entry->ifa_flags & IFF_LOOPBACK) != 0, family == AF_INET, host});
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> localAddresses(const std::optional<std::vector<InterfaceAddress>>& list) {
  if (!list) return {};
  struct Ranked {
    std::string text;
    int rank;
  };
  std::vector<Ranked> kept;
  for (const InterfaceAddress& address : *list) {
    // Only IPv4 addresses of interfaces that are up and not loopback count. 169.254.x.x is
    // dropped, and an address seen on two interfaces is kept once.
    if (!address.up || address.loopback || !address.ipv4) continue;
    const auto parts = octets(address.numeric);
    if (!parts) continue;
    if ((*parts)[0] == 169 && (*parts)[1] == 254) continue;  // link-local
    if (std::any_of(kept.begin(), kept.end(), [&](auto& k) { return k.text == address.numeric; })) {
      continue;
    }
    kept.push_back({address.numeric, preferenceRank(*parts)});
  }
  // The sort is stable, so addresses of equal rank keep the interface order; at most five are
  // returned.
  std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.rank < b.rank; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < 5; ++i) out.push_back(kept[i].text);
  return out;
}

std::string pairingLink(const HostConfig& config, const std::optional<std::string>& claimCode,
                        const std::vector<std::string>& addresses) {
  // When the secret is not valid hex, "k" is still written, with an empty value.
  const auto key = hexDecode(config.secret);
  std::string joined;
  for (const std::string& address : addresses) {
    if (!joined.empty()) joined += ",";
    joined += address;
  }

  std::string link = "nimbrel://pair";
  char separator = '?';
  // The first item gets '?' and every later one '&'; each value is query-encoded.
  auto item = [&](std::string_view name, std::string_view value) {
    link += separator;
    link += name;
    link += '=';
    link += encodeQueryValue(value);
    separator = '&';
  };
  item("v", "1");
  item("id", config.hostID);
  item("n", config.name);
  item("k", key ? base64UrlEncode(*key) : std::string());
  item("p", std::to_string(config.port));
  item("a", joined);
  item("os", "linux");
  // An enrolled host sends its cloud id and never the claim code. The claim code is sent only when
  // it is present and non-empty.
  if (config.enrolled()) {
    item("cid", config.cloudID);
  } else if (claimCode && !claimCode->empty()) {
    item("c", *claimCode);
  }
  return link;
}

std::string pairingLink(const HostConfig& config, const std::optional<std::string>& claimCode) {
  return pairingLink(config, claimCode, localAddresses(systemInterfaceAddresses()));
}

std::string browserLink(std::string_view link) {
  const auto query = linkQuery(link);
  if (!query) return {};
  std::string address = itemOf(*query, "a");
  address = address.substr(0, address.find(','));
  const std::string port = itemOf(*query, "p");
  if (port.empty()) return {};
  return "http://" + (address.empty() ? std::string("127.0.0.1") : address) + ":" + port + "/#" +
         std::string(*query);
}

std::string cloudBrowserLink(std::string_view link, std::string_view api) {
  const auto query = linkQuery(link);
  if (!query) return {};
  // A link is made only when the pairing link has a cloud id or a claim code and the api URL
  // parses with target exactly "/". Its TLS flag chooses https or http.
  if (itemOf(*query, "cid").empty() && itemOf(*query, "c").empty()) return {};
  const auto service = parseHttpUrl(api);
  if (!service || service->target != "/") return {};
  return std::string(service->tls ? "https://" : "http://") + service->hostHeader + "/#" +
         std::string(*query);
}

std::string pairingLinkBlock(std::string_view link, std::string_view api) {
  std::string block = "\nPairing link (scan the QR code in the tray app, or paste this):\n  " +
                      std::string(link) + "\n\n";
  if (const std::string browser = browserLink(link); !browser.empty()) {
    block += "Browser link (open it on a phone, tablet or computer on this network):\n  " +
             browser + "\n\n";
  }
  if (const std::string cloud = cloudBrowserLink(link, api); !cloud.empty()) {
    block += "From anywhere, in a browser signed in to Nimbrel Cloud (open it once):\n  " + cloud +
             "\n\n";
  }
  return block;
}

}  // namespace nimbrel
