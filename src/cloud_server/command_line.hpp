#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::cloud {

// nimbrel-cloud's command line, parsed without acting on it.
struct CommandLine {
  enum class Command { serve, accountAdd, claim, hosts, remove, help, version };
  Command command = Command::help;
  std::string data;       // --data DIR: the SQLite store's directory
  std::string store;      // --store URL: a PostgreSQL store instead ("postgresql://…")
  std::string instanceId;  // serve: --instance-id ID; empty: the machine's host name
  std::string listen;     // serve: --listen ADDR:PORT
  std::string publicUrl;  // serve: --public-url URL
  std::string cert;       // serve: --cert FILE
  std::string key;        // serve: --key FILE
  bool insecure = false;  // serve: plain HTTP on a non-loopback address
  bool proxyProtocol = false;  // serve: every connection starts with a PROXY protocol line
  int maxSessionsPerHost = 0;  // serve: 0 keeps the default
  int relayTokenLifetime = 0;  // serve: seconds; 0 keeps the default
  std::string name;       // account add NAME
  std::string email;      // account add --email E
  bool isOperator = false;  // account add --operator
  std::string code;       // claim CODE
  std::string account;    // claim/hosts --account NAME
  std::string hostId;     // remove HOST-ID
};

// What an instance id may be: it travels in an HTTP header and names the instance in metrics.
bool isInstanceId(std::string_view text);

// Throws std::invalid_argument with a message for the user when the arguments make no sense.
// `stateDirectory` (systemd's STATE_DIRECTORY) is the data directory when no store is given.
CommandLine parseCommandLine(const std::vector<std::string>& arguments,
                             const std::string& stateDirectory = "");

}  // namespace nimbrel::cloud
