/*
 * Decides and applies how the host opens at login: a systemd user unit when a user manager
 * answers, has the unit installed and runs graphical-session.target, otherwise an XDG autostart
 * entry. `enabled` checks the autostart entry first and asks the manager only when that is off.
 * `set` gathers LoginStartFacts from one manager connection, then applies the chosen path and
 * takes the other away. `importSessionEnvironment` hands the session's display variables to the
 * manager.
 */
#include "platform/login_start.hpp"

#include <cstdlib>

#include "platform/user_manager.hpp"
#include "platform/user_settings.hpp"

namespace nimbrel {
namespace {

constexpr const char* kGraphicalSession = "graphical-session.target";

std::unique_ptr<UserManager> connectTo(const LoginStart& places) {
  std::string ignored;  // no manager: the autostart entry is the path
  return places.connect ? places.connect(ignored) : UserManager::connect(ignored);
}

bool unitEnabled(UserManager* manager, const std::string& unit) {
  if (!manager) return false;
  const auto state = manager->unitFileState(unit);
  // Only the two enabled states count; any other state, no answer, or no manager gives false.
  return state && (*state == "enabled" || *state == "enabled-runtime");
}

}  // namespace

LoginStartPath chooseLoginStartPath(const LoginStartFacts& facts) {
  return facts.userManager && facts.unitInstalled && facts.graphicalSession
             ? LoginStartPath::userUnit
             : LoginStartPath::autostartEntry;
}

std::vector<std::string> sessionDisplayEnvironment(
    const std::function<const char*(const char*)>& value) {
  std::vector<std::string> assignments;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
    const char* set = value(name);
    // Unset and empty variables are both left out: with only DISPLAY=:0 set, the result is the
    // single assignment "DISPLAY=:0".
    if (set && *set) assignments.push_back(std::string(name) + "=" + set);
  }
  return assignments;
}

bool LoginStart::enabled() const {
  if (autostartEnabled(autostartEntry)) return true;
  const auto manager = connectTo(*this);
  return unitEnabled(manager.get(), unit);
}

bool LoginStart::set(bool on, std::string& error) const {
  const auto manager = connectTo(*this);
  LoginStartFacts facts;
  facts.userManager = manager != nullptr;
  if (manager) {
    facts.unitInstalled = manager->unitFileState(unit).has_value();
    facts.graphicalSession = manager->unitActive(kGraphicalSession);
  }
  // The new path is set up before the old one goes, so that a failure leaves the old one.
  if (on && chooseLoginStartPath(facts) == LoginStartPath::userUnit) {
    // manager is non-null here, because userUnit is chosen only when facts.userManager was true.
    // The autostart entry is removed only after the unit was enabled, and && stops at the first
    // failure with `error` already set.
    return manager->enableUnitFile(unit, error) &&
           setAutostart(false, autostartEntry, program, error);
  }
  // This covers both "on by autostart" and "off": the entry is written or removed first, and only
  // then is an enabled unit disabled.
  if (!setAutostart(on, autostartEntry, program, error)) return false;
  if (unitEnabled(manager.get(), unit)) return manager->disableUnitFile(unit, error);
  return true;
}

bool importSessionEnvironment(std::string& error) {
  std::string absent;
  const auto manager = UserManager::connect(absent);
  if (!manager) return true;
  const auto assignments = sessionDisplayEnvironment([](const char* name) { return std::getenv(name); });
  // With no display variables set, nothing is sent and the call succeeds.
  return assignments.empty() || manager->setEnvironment(assignments, error);
}

}  // namespace nimbrel
