/*
 * Parses a PROXY protocol version 1 line as its bytes arrive. Partial input stays incomplete, and
 * a wrong prefix or bad fields make it malformed. A valid line yields its length, so the caller
 * can skip it, and the client's source address.
 */
#include "cloud_server/proxy_header.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <sstream>
#include <vector>

namespace nimbrel::cloud {

namespace {

// Accepts decimal 0 through 65535 with no sign and no leading zero: "443" passes, "0443" and "" do
// not.
bool isPort(const std::string& text) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size() && port <= 65535 &&
         !text.empty() && (text == "0" || text[0] != '0');
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view bytes) {
  ProxyHeader header;
  const std::string_view prefix = "PROXY ";
  const std::size_t compared = std::min(bytes.size(), prefix.size());
  // Only the bytes that have arrived are compared, so "PRO" is still incomplete while "GET " is
  // malformed at once.
  if (bytes.substr(0, compared) != prefix.substr(0, compared)) {
    header.state = ProxyHeader::State::malformed;
    return header;
  }
  const std::size_t end = bytes.substr(0, kProxyHeaderMax).find("\r\n");
  if (end == std::string_view::npos) {
    // With no CRLF in the first 107 bytes the line can never be valid. With fewer bytes, the
    // caller waits for more.
    if (bytes.size() >= kProxyHeaderMax) header.state = ProxyHeader::State::malformed;
    return header;
  }
  std::vector<std::string> words;
  std::istringstream in{std::string(bytes.substr(prefix.size(), end - prefix.size()))};
  for (std::string word; in >> word;) words.push_back(word);
  header.state = ProxyHeader::State::malformed;
  // UNKNOWN is accepted whatever follows it, and source stays empty.
  if (!words.empty() && words[0] == "UNKNOWN") {
    header.state = ProxyHeader::State::complete;
    header.length = end + 2;
    return header;
  }
  if (words.size() != 5 || (words[0] != "TCP4" && words[0] != "TCP6") || !isPort(words[3]) ||
      !isPort(words[4])) {
    return header;
  }
  boost::system::error_code sourceError, destinationError;
  const auto source = boost::asio::ip::make_address(words[1], sourceError);
  const auto destination = boost::asio::ip::make_address(words[2], destinationError);
  const bool v4 = words[0] == "TCP4";
  // Both addresses must belong to the family named, so TCP4 with an IPv6 address is malformed.
  if (sourceError || destinationError || source.is_v4() != v4 || destination.is_v4() != v4) {
    return header;
  }
  header.state = ProxyHeader::State::complete;
  header.length = end + 2;
  header.source = source.to_string();
  return header;
}

}  // namespace nimbrel::cloud
