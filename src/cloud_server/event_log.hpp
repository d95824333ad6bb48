#pragma once

#include <string>
#include <string_view>

#include "base/log.hpp"

namespace nimbrel::cloud {

// A name from a request, fit for one log line: in quotes, control characters and quotes
// escaped, cut at 80 characters.
std::string quote(std::string_view text);

// Logs one line of the service's events (enrolled, claimed, online, sessions, rate limits);
// info unless a level is given (failures are warnings, what stops the service errors).
void logEvent(std::string_view text);
void logEvent(LogLevel level, std::string_view text);

// From now on every line goes to standard output, one per line: stamped with the UTC time, or,
// when standard output is the journal, prefixed with its priority ("<4>") for the journal.
void logEventsToStandardOutput();

}  // namespace nimbrel::cloud
