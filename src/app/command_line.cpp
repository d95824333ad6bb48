/*
 * Answers option queries by exact whole-element matching over the stored argument list, and builds
 * on it the two headless-start helpers. parseInteger strictly parses decimal integers.
 * applyHeadlessOverrides changes only the configuration fields whose options are present.
 * headlessOptions builds a fresh HostOptions from the flags and always marks it headless.
 */
#include "app/command_line.hpp"

#include <algorithm>
#include <charconv>

namespace nimbrel {

bool CommandLine::has(std::string_view option) const {
  return std::find(arguments_.begin(), arguments_.end(), option) != arguments_.end();
}

std::optional<std::string> CommandLine::value(std::string_view option) const {
  auto it = std::find(arguments_.begin(), arguments_.end(), option);
  // The option needs an element after it to have a value: "--name" as the last argument gives
  // nothing, just as if it were absent.
  if (it == arguments_.end() || std::next(it) == arguments_.end()) return std::nullopt;
  return *std::next(it);
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  // from_chars takes a leading "-" but not "+", and never skips blanks.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Each of these cases gives nothing. "12x" stops at the 'x', so stop is not end. A value past
  // the 64-bit range sets an error. The empty text and a lone "-" are refused outright.
  if (error != std::errc() || stop != end || text.empty() || text == "-") return std::nullopt;
  return value;
}

void applyHeadlessOverrides(const CommandLine& commandLine, HostConfig& config) {
  if (auto port = commandLine.value("--port")) {
    // A port that does not parse leaves the configured one in place; no range is checked here.
    if (auto parsed = parseInteger(*port)) config.port = *parsed;
  }
  if (auto api = commandLine.value("--api")) config.api = *api;
  if (auto name = commandLine.value("--name")) config.name = *name;
  if (commandLine.has("--no-cloud")) config.cloud = false;
}

HostOptions headlessOptions(const CommandLine& commandLine) {
  HostOptions options;
  options.dryRun = commandLine.has("--dry-run");
  // "--no-bonjour" is the older name, kept for scripts that use it.
  options.advertise = !commandLine.has("--no-advertise") && !commandLine.has("--no-bonjour");
  options.headless = true;
  // An absent "--synthetic" is an empty optional, which never equals "cursor", so the option stays
  // false.
  options.syntheticFollowsCursor = commandLine.value("--synthetic") == "cursor";
  return options;
}

}  // namespace nimbrel
