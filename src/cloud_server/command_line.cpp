/*
 * Turns the program's argument list into a CommandLine without acting on it. readOptions walks the
 * arguments once, storing each option's value in the struct and collecting the other words.
 * readCommand then takes the command from the first word and checks its argument count and the
 * options it depends on, so an option may come before or after the command. parseCommandLine runs
 * the two in that order, falls back to the state directory for the data directory, and insists on
 * exactly one of --data and --store. Every problem is reported by throwing std::invalid_argument
 * with a message for the user.
 */
#include "cloud_server/command_line.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

namespace nimbrel::cloud {

namespace {

// A whole number from `least` to `most`, or the message for `option`.
int wholeNumber(const std::string& option, const std::string& text, int least, int most) {
  // `used` ends short of the text's length when characters follow the number: "12x" parses as 12
  // with 2 of 3 characters used and is refused; a non-number or out-of-range text makes stoi
  // throw, and the catch leaves `used` at 0 so it fails the same check.
  std::size_t used = 0;
  int n = 0;
  try {
    n = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || n < least || n > most) {
    throw std::invalid_argument(option + " takes a number from " + std::to_string(least) +
                                " to " + std::to_string(most));
  }
  return n;
}

// The options that take a text, and where it goes.
const std::pair<const char*, std::string CommandLine::*> kTextOptions[] = {
    {"--data", &CommandLine::data},
    {"--store", &CommandLine::store},
    {"--instance-id", &CommandLine::instanceId},
    {"--listen", &CommandLine::listen},
    {"--public-url", &CommandLine::publicUrl},
    {"--cert", &CommandLine::cert},
    {"--key", &CommandLine::key},
    {"--email", &CommandLine::email},
    {"--account", &CommandLine::account},
};

// Reads the options into `line` and returns the other words; nothing once --help or --version
// is seen (the command is then that).
std::optional<std::vector<std::string>> readOptions(const std::vector<std::string>& arguments,
                                                    CommandLine& line) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // Takes the next argument as this option's value and advances `i` past it, so the loop never
    // treats the value as a word; an option that ends the list throws.
    auto value = [&]() -> std::string {
      if (i + 1 >= arguments.size()) throw std::invalid_argument(arg + " needs a value");
      return arguments[++i];
    };
    // One lookup in the table serves every option that only stores a text; a repeated option
    // overwrites its earlier value.
    const auto text = std::find_if(std::begin(kTextOptions), std::end(kTextOptions),
                                   [&](const auto& option) { return arg == option.first; });
    if (text != std::end(kTextOptions)) {
      line.*(text->second) = value();
    } else if (arg == "--insecure") {
      line.insecure = true;
    } else if (arg == "--proxy-protocol") {
      line.proxyProtocol = true;
    } else if (arg == "--operator") {
      line.isOperator = true;
    } else if (arg == "--max-sessions-per-host") {
      // The range starts at 1, so "--max-sessions-per-host 0" is refused; the 0 in the struct
      // means the default only when the option is absent.
      line.maxSessionsPerHost = wholeNumber(arg, value(), 1, 10000);
    } else if (arg == "--relay-token-lifetime") {
      // The upper bound is one week: 7 * 24 * 3600 = 604800 seconds.
      line.relayTokenLifetime = wholeNumber(arg, value(), 1, 7 * 24 * 3600);
    } else if (arg == "--help" || arg == "-h") {
      line.command = CommandLine::Command::help;
      return std::nullopt;
    } else if (arg == "--version") {
      line.command = CommandLine::Command::version;
      return std::nullopt;
    } else if (arg.starts_with("--")) {
      throw std::invalid_argument("unknown option " + arg);
    } else {
      words.push_back(arg);
    }
  }
  return words;
}

// The command the words name, with its arguments, into `line`.
void readCommand(const std::vector<std::string>& words, CommandLine& line) {
  if (words.empty()) throw std::invalid_argument("no command given");
  // `count` includes the command itself, so expect(2) accepts "claim CODE" and otherwise says
  // "takes 1 argument".
  const auto expect = [&](std::size_t count) {
    if (words.size() != count) {
      throw std::invalid_argument("\"" + words[0] + "\" takes " + std::to_string(count - 1) +
                                  " argument" + (count == 2 ? "" : "s"));
    }
  };
  const std::string& command = words[0];
  if (command == "serve") {
    expect(1);
    line.command = CommandLine::Command::serve;
    // These checks can rely on every option, since readOptions has already seen the whole list.
    if (line.listen.empty()) throw std::invalid_argument("serve needs --listen ADDRESS:PORT");
    if (line.cert.empty() != line.key.empty()) {
      throw std::invalid_argument("--cert and --key go together");
    }
    if (!line.instanceId.empty() && !isInstanceId(line.instanceId)) {
      throw std::invalid_argument("an instance id has 1 to 63 letters, digits, '.', '_' or '-'");
    }
  } else if (command == "account") {
    // "account" takes exactly the words "add NAME"; the word count is checked here rather than
    // with expect.
    if (words.size() != 3 || words[1] != "add") {
      throw std::invalid_argument("use: account add NAME [--email E]");
    }
    line.command = CommandLine::Command::accountAdd;
    line.name = words[2];
    if (line.name.empty() || line.name.size() > 100) {
      throw std::invalid_argument("an account name has 1 to 100 characters");
    }
  } else if (command == "claim") {
    expect(2);
    line.command = CommandLine::Command::claim;
    line.code = words[1];
    if (line.account.empty()) throw std::invalid_argument("claim needs --account NAME");
  } else if (command == "hosts") {
    expect(1);
    line.command = CommandLine::Command::hosts;
  } else if (command == "remove") {
    expect(2);
    line.command = CommandLine::Command::remove;
    line.hostId = words[1];
  } else {
    throw std::invalid_argument("unknown command \"" + command + "\"");
  }
}

}  // namespace

// Accepts 1 to 63 characters, each an ASCII letter, a digit, '.', '_' or '-'.
bool isInstanceId(std::string_view text) {
  return !text.empty() && text.size() <= 63 &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments,
                             const std::string& stateDirectory) {
  CommandLine line;
  const auto words = readOptions(arguments, line);
  // Help and version return before the store checks, so they work without --data or --store.
  if (!words) return line;
  readCommand(*words, line);
  // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; without a colon find returns npos and substr keeps
  // the whole text.
  if (line.data.empty() && line.store.empty() && !stateDirectory.empty()) {
    // systemd's StateDirectory= (several are separated by colons: the first is ours).
    line.data = stateDirectory.substr(0, stateDirectory.find(':'));
  }
  // Equal emptiness means neither or both were given; either way the line is refused.
  if (line.data.empty() == line.store.empty()) {
    throw std::invalid_argument(
        "every command needs either --data DIR or --store postgresql://…, not both");
  }
  // Only the URL's scheme prefix is checked here.
  if (!line.store.empty() && !line.store.starts_with("postgresql://") &&
      !line.store.starts_with("postgres://")) {
    throw std::invalid_argument("--store takes a PostgreSQL URL (postgresql://…); "
                                "an SQLite store is --data DIR");
  }
  return line;
}

}  // namespace nimbrel::cloud
