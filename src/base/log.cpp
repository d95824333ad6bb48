/*
 * Routes every log line through one replaceable sink under a global mutex; the default sink opens
 * syslog once and writes each line with a fixed prefix. alsoLogToStandardOutput installs a sink
 * that still writes to syslog and also prints controller lines to stdout, unless stdout is already
 * the journal's stream. That check compares JOURNAL_STREAM's device and inode numbers with what
 * fstat reports for descriptor 1.
 */
#include "base/log.hpp"

#include <sys/stat.h>
#include <syslog.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace nimbrel {
namespace {

void systemLogSink(LogChannel, LogLevel level, std::string_view text) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("nimbrel", LOG_PID, LOG_USER); });
  const std::string line(text);  // syslog needs a terminated string
  // The text is passed as an argument, not as the format, so a "%" inside it is printed as it is.
  syslog(syslogPriority(level), "Nimbrel: %s", line.c_str());
}

std::mutex sinkLock;
LogSink currentSink = systemLogSink;

}  // namespace

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return LOG_ERR;
    case LogLevel::warning:
      return LOG_WARNING;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::debug:
      return LOG_DEBUG;
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return LOG_INFO;
}

void logLine(std::string_view text) { logLine(LogLevel::info, LogChannel::subsystem, text); }

void logLine(LogChannel channel, std::string_view text) { logLine(LogLevel::info, channel, text); }

void logLine(LogLevel level, std::string_view text) {
  logLine(level, LogChannel::subsystem, text);
}

void logLine(LogLevel level, LogChannel channel, std::string_view text) {
  // The mutex is not recursive, so a sink that itself calls logLine would block forever.
  std::lock_guard lock(sinkLock);
  currentSink(channel, level, text);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(sinkLock);
  LogSink previous = std::move(currentSink);
  // An empty sink puts the system-log default back, so currentSink is never empty when logLine
  // calls it.
  currentSink = sink ? std::move(sink) : LogSink(systemLogSink);
  return previous;
}

bool journalStreamMatches(std::string_view journalStream, unsigned long long device,
                          unsigned long long inode) {
  const auto colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto number = [](std::string_view text, unsigned long long& out) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, out);
    // Each number must fill its whole part: "12:34x" fails on the trailing "x", and ":34" fails on
    // the empty device.
    return !text.empty() && error == std::errc() && stop == end;
  };
  unsigned long long wantDevice = 0, wantInode = 0;
  return number(journalStream.substr(0, colon), wantDevice) &&
         number(journalStream.substr(colon + 1), wantInode) && wantDevice == device &&
         wantInode == inode;
}

bool isJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  if (!stream || ::fstat(fd, &info) != 0) return false;
  return journalStreamMatches(stream, info.st_dev, info.st_ino);
}

void alsoLogToStandardOutput() {
  if (isJournalStream(1)) return;  // the system log reaches the journal already
  setLogSink([](LogChannel channel, LogLevel level, std::string_view text) {
    systemLogSink(channel, level, text);
    if (channel != LogChannel::controller) return;
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}

}  // namespace nimbrel
