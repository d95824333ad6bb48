/*
 * Renders one ProgramHelp two ways: as plain --help text wrapped at 79 columns, and as a roff
 * manual page. Both renderers walk the same fields in the same order: synopsis, summary,
 * description paragraphs, then each section's paragraphs followed by its options. Shared helpers
 * split blank-line-separated text into paragraphs, greedily wrap words, escape text for roff, and
 * upper-case titles.
 */
#include "base/program_help.hpp"

#include <cctype>
#include <sstream>

namespace nimbrel {
namespace {

constexpr std::size_t kWidth = 79;
// Option descriptions start at this column, so "  --port N" (10 characters) is padded with 16
// spaces.
constexpr std::size_t kOptionColumn = 26;

// The paragraphs of `text`, each with its line breaks turned into spaces.
std::vector<std::string> paragraphs(const std::string& text) {
  // A line counts as a break only when it is truly empty, so a line of spaces joins the paragraph.
  // Runs of blank lines give no empty paragraphs: "a\nb\n\n\nc" gives {"a b", "c"}.
  std::vector<std::string> out;
  std::string current;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += (current.empty() ? "" : " ") + line;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// `text` wrapped into lines of at most kWidth columns, each after `indent` spaces (the first
// after `firstIndent`, which may already be taken by other text).
std::string wrapped(const std::string& text, std::size_t indent, std::size_t firstIndent) {
  // The wrap is greedy: a word moves to a new line only when it would pass kWidth. A word longer
  // than a whole line still gets a line of its own and overruns it. Words split on whitespace, so
  // runs of spaces collapse to one.
  std::string out;
  std::size_t column = firstIndent;
  bool lineEmpty = true;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // An empty line never breaks, so an overlong word causes no blank line before it. Example: at
    // column 70, a 9-letter word needs 70 + 1 + 9 = 80 > 79 and wraps.
    if (!lineEmpty && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
  }
  // Even empty text yields a newline, so each caller's line always ends.
  return out + "\n";
}

// Text for roff: backslashes written as "\e", a line that would start with a control
// character guarded with "\&", and hyphens as "\-" where asked (option names).
std::string roff(const std::string& text, bool hyphens = false) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && hyphens) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Only the start of the whole text is guarded; a leading "." or "'" would otherwise be read as a
  // roff request.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps bytes above 127 out of toupper's undefined negative range.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string helpText(const ProgramHelp& help) {
  std::string out;
  for (std::size_t i = 0; i < help.synopsis.size(); ++i) {
    const std::string lead = i == 0 ? "usage: " : "       ";
    // Wrapped synopsis lines align after "usage: NAME ": for a 13-letter name the indent is 7 + 13
    // + 1 = 21.
    out += lead + wrapped(help.synopsis[i], lead.size() + help.name.size() + 1, lead.size());
  }
  // The summary gets its full stop only here; the manual page's NAME line uses it without one.
  out += "\n" + wrapped(help.name + ": " + help.summary + ".", 0, 0);
  for (const std::string& paragraph : paragraphs(help.description)) {
    out += "\n" + wrapped(paragraph, 0, 0);
  }
  for (const HelpSection& section : help.sections) {
    out += "\n" + section.title + ":\n";
    // The first line's two spaces are written here, and firstIndent 2 counts them so the wrap
    // width stays right.
    for (const std::string& paragraph : paragraphs(section.text)) out += "  " + wrapped(paragraph, 2, 2);
    for (const HelpOption& option : section.options) {
      std::string line = "  " + option.names;
      // The names need at least two spaces before the text column. A line of 25 characters or more
      // gets a line of its own, and the text starts below at column 26.
      if (line.size() + 2 > kOptionColumn) {
        out += line + "\n" + std::string(kOptionColumn, ' ');
      } else {
        out += line + std::string(kOptionColumn - line.size(), ' ');
      }
      out += wrapped(option.text, kOptionColumn, kOptionColumn);
    }
  }
  return out;
}

std::string manPage(const ProgramHelp& help, std::string_view version) {
  // The date field is left empty, and the footer carries the name and the version.
  std::string out = ".TH " + upper(help.name) + " 1 \"\" \"" + help.name + " " +
                    std::string(version) + "\" \"User Commands\"\n";
  // The escaped hyphen in " \- " separates name and summary in the NAME line, as the man macros
  // expect.
  out += ".SH NAME\n" + roff(help.name, true) + " \\- " + roff(help.summary) + "\n";
  out += ".SH SYNOPSIS\n";
  for (std::size_t i = 0; i < help.synopsis.size(); ++i) {
    // Each synopsis starts on its own line.
    if (i > 0) out += ".br\n";
    const std::string& line = help.synopsis[i];
    // The first word (the program's name) is set in bold and the rest plain; a synopsis with no
    // space is all bold.
    const std::size_t space = line.find(' ');
    out += ".B " + roff(line.substr(0, space), true) + "\n";
    if (space != std::string::npos) out += roff(line.substr(space + 1), true) + "\n";
  }
  out += ".SH DESCRIPTION\n";
  bool first = true;
  for (const std::string& paragraph : paragraphs(help.description)) {
    // .SH already starts a paragraph, so .PP goes only between paragraphs.
    if (!first) out += ".PP\n";
    out += roff(paragraph) + "\n";
    first = false;
  }
  for (const HelpSection& section : help.sections) {
    out += ".SH " + roff(upper(section.title)) + "\n";
    first = true;
    for (const std::string& paragraph : paragraphs(section.text)) {
      if (!first) out += ".PP\n";
      out += roff(paragraph) + "\n";
      first = false;
    }
    for (const HelpOption& option : section.options) {
      // A tagged paragraph: the bold option names are the tag and the text is indented beneath
      // them.
      out += ".TP\n.B " + roff(option.names, true) + "\n" + roff(option.text) + "\n";
    }
  }
  return out;
}

std::string versionText(std::string_view program, std::string_view version) {
  return std::string(program) + " " + std::string(version) + "\n";
}

}  // namespace nimbrel
