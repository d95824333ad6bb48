/*
 * Checks that the logLine overloads reach an installed sink with the level and channel they were
 * given, or the defaults. It also checks that syslogPriority gives each level's syslog priority,
 * and that a descriptor counts as the journal stream only when JOURNAL_STREAM names its device and
 * inode. The first test swaps in a recording sink and puts the previous one back. The second runs
 * a table through journalStreamMatches, then sets, changes and unsets the real variable around a
 * temporary file, restoring it at the end.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace nimbrel {
namespace {

TEST(Log, LinesReachTheSinkWithTheirLevelAndThePriorityTheSystemLogTakes) {
  struct Line {
    LogChannel channel;
    LogLevel level;
    std::string text;
  };
  std::vector<Line> lines;
  // setLogSink hands back the sink it replaces; it is put back before the assertions, because the
  // recording lambda holds `lines` by reference and must not outlive this test.
  const LogSink previous = setLogSink([&](LogChannel channel, LogLevel level, std::string_view text) {
    lines.push_back({channel, level, std::string(text)});
  });
  // With no level or channel given, the line goes out as info on the subsystem channel, as checked
  // below.
  logLine("plain");
  logLine(LogLevel::warning, "degraded");
  logLine(LogLevel::error, LogChannel::controller, "broken");
  setLogSink(previous);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, LogLevel::info);
  EXPECT_EQ(lines[0].channel, LogChannel::subsystem);
  EXPECT_EQ(lines[1].level, LogLevel::warning);
  EXPECT_EQ(lines[2].level, LogLevel::error);
  EXPECT_EQ(lines[2].channel, LogChannel::controller);
  EXPECT_EQ(syslogPriority(LogLevel::error), LOG_ERR);
  EXPECT_EQ(syslogPriority(LogLevel::warning), LOG_WARNING);
  EXPECT_EQ(syslogPriority(LogLevel::info), LOG_INFO);
  EXPECT_EQ(syslogPriority(LogLevel::debug), LOG_DEBUG);
}

// systemd names the journal's stream in JOURNAL_STREAM; a descriptor is the journal only when
// both numbers match (a service's output redirected elsewhere inherits the variable).
TEST(Log, TheJournalStreamIsRecognisedByItsDeviceAndInode) {
  const struct {
    const char* value;
    bool matches;
  } cases[] = {
      {"8:12345", true},  {"8:12346", false}, {"9:12345", false}, {"8:", false},
      {":12345", false},  {"8", false},       {"", false},        {"8:12345x", false},
      {"x8:12345", false}, {"-8:12345", false},
  };
  // Both numbers must match, and the text must be exactly two unsigned decimals around one colon:
  // a missing half, a leading or trailing letter, or a sign all fail.
  for (const auto& c : cases) EXPECT_EQ(journalStreamMatches(c.value, 8, 12345), c.matches) << c.value;

  test::TempDir dir;
  const int fd = ::open((dir / "out").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  // The variable's "device:inode" form, built from a real file so that the match is genuine.
  const std::string mine = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  const char* before = std::getenv("JOURNAL_STREAM");
  // The old value is copied because setenv may invalidate the pointer getenv returned.
  const std::string kept = before ? before : "";
  ::setenv("JOURNAL_STREAM", mine.c_str(), 1);
  EXPECT_TRUE(isJournalStream(fd));
  ::setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":1").c_str(), 1);
  EXPECT_FALSE(isJournalStream(fd));
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(isJournalStream(fd));
  if (before) ::setenv("JOURNAL_STREAM", kept.c_str(), 1);
  ::close(fd);
}

}  // namespace
}  // namespace nimbrel
