/*
 * Builds a PairingTarget from a pairing link's query and decodes the 32-byte key it carries.
 * parsePairingLink reads each item through queryValue, hands "k" to parsePairingKey, and reports
 * its first problem through the optional error text.
 */
#include "client/pairing_target.hpp"

#include <charconv>

#include "base/encoding.hpp"
#include "net/url.hpp"

namespace nimbrel {

std::optional<Bytes> parsePairingKey(std::string_view text) {
  // Exactly 64 characters are tried as hexadecimal first; a 64-character text that is not hex
  // falls through to Base64, decodes to 48 bytes and is refused.
  if (text.size() == 64) {
    if (auto key = hexDecode(text)) return key;
  }
  std::string standard(text);
  // URL-safe Base64 goes back to the standard alphabet and is padded: 43 characters get one '=' to
  // make 44, which decode to 32 bytes.
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto key = base64Decode(standard);
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

std::optional<PairingTarget> parsePairingLink(std::string_view link, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<PairingTarget> {
    if (error) *error = why;
    return std::nullopt;
  };
  constexpr std::string_view prefix = "nimbrel://pair?";
  if (!link.starts_with(prefix)) return fail("not a pairing link (it starts with nimbrel://pair?)");
  const std::string_view query = link.substr(prefix.size());
  if (!validQuery(query)) return fail("the pairing link is garbled");
  PairingTarget target;
  const auto item = [&](std::string_view name) { return queryValue(query, name); };
  std::optional<Bytes> key;
  // The key is parsed here but checked only at the end, so a bad port is reported before a missing
  // or bad key.
  if (const auto k = item("k")) key = parsePairingKey(*k);
  if (const auto p = item("p")) {
    int port = 0;
    const auto [end, e] = std::from_chars(p->data(), p->data() + p->size(), port);
    if (e != std::errc() || end != p->data() + p->size()) return fail("bad port in link");
    target.port = port;
  }
  std::string_view list;
  const auto addresses = item("a");
  if (addresses) list = *addresses;
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Empty entries, as in "a,,b" or after a leading comma, are skipped, and a list with no comma
    // is taken whole.
    if (comma != 0) target.addresses.emplace_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  target.hostID = item("id").value_or("");
  target.name = item("n").value_or("");
  target.claimCode = item("c").value_or("");
  if (!key) return fail("the pairing link carries no valid key");
  target.key = *key;
  return target;
}

}  // namespace nimbrel
