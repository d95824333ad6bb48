// The three programs say what they are and stop: --help prints the help their manual pages are
// written from, --version the project's version, before anything starts (no tray, no listener,
// no store). The client and the service end with status 2 and the reason for an option they
// cannot use (the host ignores arguments it does not know).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/usage.hpp"
#include "base/version.hpp"
#include "client/usage.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Program {
  std::string name;
  std::string binary;
  const ProgramHelp* help;  // when this test program holds it, to compare whole texts
};

std::vector<Program> programs() {
  return {{"nimbrel", NIMBREL_HOST_BINARY, &hostHelp()},
          {"nimbrel-client", NIMBREL_CLIENT_BINARY, &clientHelp()},
          {"nimbrel-cloud", NIMBREL_CLOUD_BINARY, nullptr}};
}

TEST(ProgramHelp, HelpAndVersionPrintAndEndWithoutStartingAnything) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    // No display and no data directory: the tray or a host would fail or write files.
    const std::map<std::string, std::optional<std::string>> bare = {
        {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"HOME", "/nonexistent"}};
    for (const std::string flag : {"--help", "-h"}) {
      test::Process help(program.binary, {flag}, bare);
      EXPECT_EQ(help.wait(20s), 0) << help.errorOutput();
      EXPECT_THAT(help.output(), StartsWith("usage: " + program.name + " "));
      if (program.help) {
        EXPECT_EQ(help.output(), helpText(*program.help));
      }
      EXPECT_EQ(help.errorOutput(), "");
    }
    test::Process version(program.binary, {"--version"}, bare);
    EXPECT_EQ(version.wait(20s), 0);
    EXPECT_EQ(version.output(), program.name + " " + hostVersion() + "\n");

    if (program.name == "nimbrel") continue;
    test::Process wrong(program.binary, {"--frobnicate"}, bare);
    EXPECT_EQ(wrong.wait(20s), 2);
    EXPECT_THAT(wrong.errorOutput(), HasSubstr("--frobnicate"));
    EXPECT_THAT(wrong.errorOutput(), HasSubstr(program.name + " --help"));
    EXPECT_EQ(wrong.output(), "");
  }
}

// The manual pages written at build time: groff reads them without a warning, and each names
// every option of its program's help.
TEST(ProgramHelp, ManualPagesAreWellFormedAndComplete) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    const std::string page = std::string(NIMBREL_MAN_DIR) + "/" + program.name + ".1";
    ASSERT_TRUE(std::filesystem::exists(page));
    test::Process groff("/usr/bin/groff", {"-man", "-Tutf8", "-ww", "-z", page});
    EXPECT_EQ(groff.wait(20s), 0);
    EXPECT_EQ(groff.errorOutput(), "");
    test::Process text("/usr/bin/groff", {"-man", "-Tascii", "-P-cbou", page});
    EXPECT_EQ(text.wait(20s), 0);
    EXPECT_THAT(text.output(), HasSubstr(program.name + " " + hostVersion()));
    EXPECT_THAT(text.output(), HasSubstr("SYNOPSIS"));
    if (!program.help) continue;
    for (const auto& section : program.help->sections) {
      for (const auto& option : section.options) {
        EXPECT_THAT(text.output(), HasSubstr(option.names.substr(0, option.names.find(' '))));
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel
