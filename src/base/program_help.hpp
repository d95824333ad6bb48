#pragma once

// What a program says of itself, in one place: its --help text and its manual page are both
// rendered from one ProgramHelp, so that they cannot drift apart.

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

struct HelpOption {
  std::string names;  // as typed, with its value: "--port N", "--help, -h"
  std::string text;   // one paragraph
};

// A titled part of the help: its paragraphs (blank-line separated) and then its options.
struct HelpSection {
  std::string title;  // "Options", "Exit status"
  std::string text;
  std::vector<HelpOption> options;
};

struct ProgramHelp {
  std::string name;                   // "nimbrel-cloud"
  std::string summary;                // what it is, in a few words, no full stop
  std::vector<std::string> synopsis;  // each a way to call it, the program's name first
  std::string description;            // paragraphs separated by blank lines
  std::vector<HelpSection> sections;
};

// The --help text: the synopsis, the description and every section, wrapped at 79 columns.
std::string helpText(const ProgramHelp& help);

// The manual page (section 1, roff with the man macros) for `version`.
std::string manPage(const ProgramHelp& help, std::string_view version);

// The --version text: "NAME VERSION" and a line feed.
std::string versionText(std::string_view program, std::string_view version);

}  // namespace nimbrel
