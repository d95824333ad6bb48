#pragma once

#include <functional>
#include <string_view>

namespace nimbrel {

// Who writes a line. Every line reaches the system log; the headless host also mirrors the
// controller's own lines (its start line, status changes, the dry-run notice) to standard
// output, never the subsystems' diagnostics.
enum class LogChannel { subsystem, controller };

// How much a line matters, as the system log ranks it: error (something the user counts on does
// not work), warning (something is degraded or refused), info (what happens), debug (asked
// for).
enum class LogLevel { error, warning, info, debug };

// The system log's priority for `level` (LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG).
int syslogPriority(LogLevel level);

// Where diagnostic lines go. The default sink writes "Nimbrel: " + text to the system log at
// the line's priority; tests install their own to read the lines.
using LogSink = std::function<void(LogChannel channel, LogLevel level, std::string_view text)>;

// Sends one diagnostic line (without prefix or line feed) to the current sink; info unless a
// level is given. Thread-safe; the sink is called under a lock, so lines never interleave.
void logLine(std::string_view text);
void logLine(LogChannel channel, std::string_view text);
void logLine(LogLevel level, std::string_view text);
void logLine(LogLevel level, LogChannel channel, std::string_view text);

// Installs `sink` (the system-log sink when empty) and returns the one it replaces.
LogSink setLogSink(LogSink sink);

// From now on the controller's lines also go, bare, as one line each to standard output
// (the headless host), unless standard output is the journal, which has them already.
void alsoLogToStandardOutput();

// Whether file descriptor `fd` is the journal's stream, as systemd says in JOURNAL_STREAM
// ("DEVICE:INODE") for the standard output and error of a service it started.
bool isJournalStream(int fd);
// The same decision on its parts: JOURNAL_STREAM's value against the descriptor's numbers.
bool journalStreamMatches(std::string_view journalStream, unsigned long long device,
                          unsigned long long inode);

}  // namespace nimbrel
