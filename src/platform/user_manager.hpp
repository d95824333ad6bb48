#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// The user's systemd manager, reached on the session bus. Every call waits on the bus: workers
// only, never the network thread.
class UserManager {
 public:
  // Null, with `error` set, when there is no session bus or no user manager on it.
  static std::unique_ptr<UserManager> connect(std::string& error);
  virtual ~UserManager() = default;

  // "enabled", "disabled", "static", …; nullopt when no such unit file is installed.
  virtual std::optional<std::string> unitFileState(const std::string& unit) = 0;
  // Whether the unit is loaded and active (a target a session has started, say).
  virtual bool unitActive(const std::string& unit) = 0;
  // As systemctl --user enable/disable: the [Install] links, then a reload so that the manager
  // follows them without a new login. False with `error` set when that failed.
  virtual bool enableUnitFile(const std::string& unit, std::string& error) = 0;
  virtual bool disableUnitFile(const std::string& unit, std::string& error) = 0;
  // Sets NAME=VALUE assignments in the environment the manager gives the units it starts.
  virtual bool setEnvironment(const std::vector<std::string>& assignments, std::string& error) = 0;
};

}  // namespace nimbrel
