#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace nimbrel::test {

// A systemd user manager of the test's own, with its own home, configuration, runtime
// directory and session bus (the manager's dbus.socket). systemd runs as a user manager only on
// a system booted with it (one where /run/systemd/system exists), so it runs in a private mount
// namespace where that directory is made to exist; root only.
//
// While it lives, this process's environment points at it (HOME, XDG_CONFIG_HOME,
// XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS), so that code under test finds it as it finds a
// session's; the old values come back when it goes.
class UserManagerSession {
 public:
  // `unitDataDirectory`: a directory with systemd/user/*.service, searched before the system's.
  explicit UserManagerSession(const std::filesystem::path& unitDataDirectory = {});
  ~UserManagerSession();
  UserManagerSession(const UserManagerSession&) = delete;
  UserManagerSession& operator=(const UserManagerSession&) = delete;

  // Why the manager could not start (not root, no unshare), or nothing when it runs.
  const std::optional<std::string>& unavailable() const { return unavailable_; }

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path configHome() const { return home_ / ".config"; }

  // Runs `systemctl --user ARGUMENTS` against it; its standard output, trimmed, and status.
  struct Result {
    int status = -1;
    std::string output;
  };
  Result systemctl(const std::string& arguments) const;
  // Polls its session bus until `name` has an owner; false after `seconds`.
  bool waitForBusName(const std::string& name, int seconds) const;
  // Polls `systemctl is-active UNIT` until it says `state`; false after `seconds`.
  bool waitForUnitState(const std::string& unit, const std::string& state, int seconds) const;
  // Writes a unit of the user's own (in ~/.config/systemd/user) and reloads the manager.
  void addUnit(const std::string& name, const std::string& text);

 private:
  // `command` for sh, run where /run/systemd/system exists.
  std::string inNamespace(const std::string& command) const;

  TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::unique_ptr<Process> manager_;
  std::optional<std::string> unavailable_;
};

}  // namespace nimbrel::test
