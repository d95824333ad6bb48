#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel {

class UserManager;

// How "Open at Login" starts the host: the systemd user unit where the session's user manager
// runs graphical-session.target and has the unit installed, else an XDG autostart entry (the
// sessions that start no such target read those).
enum class LoginStartPath { userUnit, autostartEntry };

struct LoginStartFacts {
  bool userManager = false;       // a systemd user manager answers on the session bus
  bool unitInstalled = false;     // it has the host's unit file
  bool graphicalSession = false;  // graphical-session.target is active
};

LoginStartPath chooseLoginStartPath(const LoginStartFacts& facts);

// The NAME=VALUE assignments a user manager needs to start the host in this session (the
// display variables that `value` has set); `value` is getenv or a stand-in.
std::vector<std::string> sessionDisplayEnvironment(
    const std::function<const char*(const char*)>& value);

// Where the two paths live. Every call waits on the disk and the session bus: workers only.
struct LoginStart {
  std::filesystem::path autostartEntry;  // $XDG_CONFIG_HOME/autostart/nimbrel.desktop
  std::string unit = "nimbrel.service";
  std::filesystem::path program;  // what the autostart entry runs
  // The user manager, or null with a reason (UserManager::connect by default).
  std::function<std::unique_ptr<UserManager>(std::string&)> connect;

  // Whether either path opens the host at the next login.
  bool enabled() const;
  // On: by the chosen path, the other one taken away (both would start two hosts, and the
  // second would bring the first one's window forward). Off: on both paths. False with
  // `error` set when that failed.
  bool set(bool on, std::string& error) const;
};

// Tells the user manager the session's display, so that the unit it starts (or restarts after
// a failure) reaches this session. False with `error` set when there is a manager and it
// refused; true when there is none (nothing to tell).
bool importSessionEnvironment(std::string& error);

}  // namespace nimbrel
