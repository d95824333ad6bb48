/*
 * Checks the plain help text and the manual page, both built from one ProgramHelp holding a name,
 * summary, usage lines, description and titled sections of text and option pairs. helpText must
 * keep each line within 79 columns and indent later usage lines under the first. It must join a
 * paragraph's single line breaks, put option text at column 26, move that text to its own line
 * after an option too wide for the column, and wrap long text under it. manPage must emit roff
 * requests and escape leading dots, backslashes and hyphens; versionText is the name, a space, the
 * version and a newline.
 */
#include "base/program_help.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace nimbrel {
namespace {

// The description's first paragraph has a line break to be joined; its second starts with a dot
// and holds a backslash, both of which roff would act on.
const ProgramHelp kHelp{
    "tool",
    "does one thing",
    {"tool [--flag] FILE", "tool --help"},
    "First paragraph,\nwritten over two lines.\n\n.Starts with a dot and has a \\ backslash.",
    {{"Options",
      "",
      {{"--flag", "A short one."},
       {"--a-very-long-option-name VALUE", "Its text goes on the next line."},
       {"--wordy", "This text is long enough that it has to be wrapped onto a second line of "
                   "the help, indented under the first."}}},
     {"Exit status", "0 on success.", {}}}};

TEST(ProgramHelpText, WrapsAtSeventyNineColumnsAndAlignsOptions) {
  const std::string text = helpText(kHelp);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  // "usage: " is seven characters wide, so the second usage line is indented by seven spaces.
  EXPECT_EQ(text.substr(0, text.find("\n\n")),
            "usage: tool [--flag] FILE\n"
            "       tool --help");
  EXPECT_NE(text.find("tool: does one thing.\n\nFirst paragraph, written over two lines.\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nOptions:\n  --flag                  A short one.\n"), std::string::npos);
  // With its two-space indent this option is 33 columns wide, past the text column, so its text
  // starts on the next line at column 26.
  EXPECT_NE(text.find("  --a-very-long-option-name VALUE\n                          Its text"),
            std::string::npos);
  EXPECT_NE(text.find("has to be wrapped\n                          onto a second line"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nExit status:\n  0 on success.\n"), std::string::npos);
}

TEST(ProgramHelpText, ManualPageEscapesWhatRoffWouldRead) {
  const std::string page = manPage(kHelp, "1.2.3");
  const struct {
    const char* expected;
  } cases[] = {
      {".TH TOOL 1 \"\" \"tool 1.2.3\" \"User Commands\"\n"},
      {".SH NAME\ntool \\- does one thing\n"},
      {".SH SYNOPSIS\n.B tool\n[\\-\\-flag] FILE\n.br\n.B tool\n\\-\\-help\n"},
      // A line that starts with a dot would be a request; a backslash an escape.
      {".PP\n\\&.Starts with a dot and has a \\e backslash.\n"},
      {".SH OPTIONS\n.TP\n.B \\-\\-flag\nA short one.\n"},
      {".SH EXIT STATUS\n0 on success.\n"},
  };
  // Each fragment only has to appear somewhere in the page; on failure both the fragment and the
  // whole page are printed.
  for (const auto& c : cases) EXPECT_NE(page.find(c.expected), std::string::npos) << c.expected << "\n" << page;
  EXPECT_EQ(versionText("tool", "1.2.3"), "tool 1.2.3\n");
}

}  // namespace
}  // namespace nimbrel
