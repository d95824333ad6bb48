#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/desktop_kind.hpp"
#include "cloud/cloud_status.hpp"
#include "net/listener_state.hpp"

namespace nimbrel {

// What the windows show of the controller, copied on its strand in one go so that the UI
// thread reads a consistent picture without ever touching the controller.
struct HostSnapshot {
  std::string name;
  ListenerState listenerState;
  CloudStatus cloudStatus = CloudStatus::starting;
  bool cloudOn = true;
  std::string cloudService;  // the cloud service's address
  bool enrolled = false;
  std::optional<std::string> claimCode;
  std::string account;
  std::vector<std::string> sessions;
  bool screenOK = true;      // the display allows capture
  bool inputOK = true;       // the display allows input
  bool dryRun = false;
  DesktopKind desktop = DesktopKind::x11;  // what the setup window explains
  bool launchAtLogin = false;
  bool keepAwake = true;
  bool pairedOnce = false;      // the pairing window has been seen once
  std::string settingsProblem;  // why the last change of a setting was not saved
  std::string pairingLink;   // empty until the first snapshot

  bool operator==(const HostSnapshot&) const = default;
};

}  // namespace nimbrel
