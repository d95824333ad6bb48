/*
 * Turns what a user typed as the cloud service address into a canonical form, or into a message
 * explaining the refusal. A name without a scheme is treated as https. Plain http is allowed only
 * for loopback hosts, and query or fragment parts are refused. A result holds either the address
 * or the problem, never both.
 */
#include "app/cloud_address.hpp"

#include "net/url.hpp"

namespace nimbrel {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // For "  a  ", first is 2 and the last non-blank is 2, giving length 1.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

CloudAddress refused(std::string problem) { return CloudAddress{{}, std::move(problem)}; }

}  // namespace

CloudAddress checkCloudAddress(std::string_view text) {
  const std::string_view typed = trimmed(text);
  if (typed.empty()) return refused("Type the address of the cloud service.");
  // A bare name is meant as https.
  const std::string full = typed.find("://") == std::string_view::npos
                               ? "https://" + std::string(typed)
                               : std::string(typed);
  const auto url = parseHttpUrl(full);
  if (!url) {
    return refused("\"" + std::string(typed) +
                   "\" is not a web address such as https://cloud.example.org.");
  }
  if (!url->tls && !isLoopbackHost(url->host)) {
    return refused("Use an https:// address. Plain http:// is only for a service on this "
                   "computer, such as http://127.0.0.1:8443.");
  }
  // The fragment is checked on the typed text, since the parsed target alone is tested only for
  // "?".
  if (url->target.find('?') != std::string::npos || typed.find('#') != std::string_view::npos) {
    return refused("The address takes no \"?\" or \"#\" part.");
  }
  std::string path = url->target;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return CloudAddress{(url->tls ? "https://" : "http://") + url->hostHeader + path, {}};
}

}  // namespace nimbrel
