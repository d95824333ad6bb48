/*
 * Turns a HostSnapshot into what the tray and its windows show: the icon state, the status rows,
 * the menu flags, which window opens at launch, the account line, the pairing view and the setup
 * help texts. Every function here reads only its arguments and returns fresh values, so no state
 * is shared and calls may come in any order. needsPermissions is the common gate that
 * trayIconState, menuItems and launchWindow consult first, so a dry run never asks for screen or
 * input access.
 */
#include "ui/ui_rules.hpp"

#include "app/pairing_link.hpp"

namespace nimbrel::ui {

using Status = CloudStatus;

bool needsPermissions(const HostSnapshot& host) {
  // Missing either access alone is enough: screenOK true with inputOK false still returns true.
  return !host.dryRun && (!host.screenOK || !host.inputOK);
}

TrayIconState trayIconState(const HostSnapshot& host) {
  // The order sets priority, so a host with live sessions but missing access shows warning, not
  // connected.
  if (needsPermissions(host)) return TrayIconState::warning;
  if (!host.sessions.empty()) return TrayIconState::connected;
  return TrayIconState::idle;
}

StatusRow localNetworkRow(const HostSnapshot& host) {
  if (host.listenerState.phase == ListenerState::Phase::listening) {
    return {StatusRow::Mark::greenDot, "Ready on this network"};
  }
  // Every phase other than listening falls here, and describe supplies the words for that phase.
  return {StatusRow::Mark::greyDot, "Local network: " + describe(host.listenerState)};
}

StatusRow cloudRow(const HostSnapshot& host) {
  using Mark = StatusRow::Mark;
  switch (host.cloudStatus) {
    case Status::starting:
      return {Mark::greyDot, "Connecting to Nimbrel…"};
    case Status::waitingForClaim:
      return {Mark::greyDot, "Not in an account yet: scan the QR code to reach it from anywhere"};
    case Status::unavailable:
      // cloudOn only picks the wording: on but unreachable, or plainly home network only.
      return {Mark::orangeDot, host.cloudOn ? "Nimbrel Cloud unreachable: home network only"
                                            : "Home network only"};
    case Status::online:
      return {Mark::greenDot, "Reachable from anywhere"};
    case Status::offline:
      return {Mark::greyDot, "Reconnecting to the relay…"};
  }
  // Reached only for a value outside the five listed enumerators, giving a grey dot with empty
  // text.
  return {Mark::greyDot, ""};
}

std::vector<StatusRow> statusRows(const HostSnapshot& host) {
  // The local-network row always comes first and the cloud row second, then one device row per
  // session in snapshot order, so two sessions give four rows.
  std::vector<StatusRow> rows{localNetworkRow(host), cloudRow(host)};
  for (const std::string& session : host.sessions) {
    rows.push_back({StatusRow::Mark::device, "Connected: " + session});
  }
  return rows;
}

MenuItems menuItems(const HostSnapshot& host) {
  // The three flags follow MenuItems' field order: the permission gate first, then enrollment
  // twice.
  return {needsPermissions(host), host.enrolled, host.enrolled};
}

LaunchWindow launchWindow(bool showPairingAsked, const HostSnapshot& host, bool pairedOnce) {
  // An explicit request for pairing wins even over missing permissions.
  if (showPairingAsked) return LaunchWindow::pairing;
  if (needsPermissions(host)) return LaunchWindow::setup;
  // An enrolled host, or one already paired once, opens no window; a new host falls through to
  // pairing.
  if (host.enrolled || pairedOnce) return LaunchWindow::none;
  return LaunchWindow::pairing;
}

AccountLine accountLine(const HostSnapshot& host) {
  if (host.enrolled) {
    std::string text = "In your Nimbrel account";
    // The account is appended in parentheses only when known; an empty account leaves the bare
    // sentence.
    if (!host.account.empty()) text += " (" + host.account + ")";
    return {true, text};
  }
  // Not enrolled and no claim code: the text tells the user the code only pairs on this network.
  if (!host.claimCode) {
    return {false,
            "Works on this network. Nimbrel Cloud is unreachable right now, so the code doesn't "
            "add this computer to an account yet."};
  }
  return {false,
          "Scan it while signed in to the Nimbrel app to also add this computer to your account."};
}

PairingView pairingView(const HostSnapshot& host, PairingCode wanted) {
  // When the derived browser link is empty, the browser view is never returned even if asked for,
  // and the app view drops its switch-to-browser text.
  const std::string browser = browserLink(host.pairingLink);
  if (wanted == PairingCode::browser && !browser.empty()) {
    return {PairingCode::browser,
            "Scan with the camera",
            "Point your phone's or tablet's camera at this code to open Nimbrel in its browser. "
            "It must be on the same network as this computer.",
            browser,
            "Copy Browser Link",
            "Show the code for the Nimbrel app",
            false};
  }
  // The fallback for every other case; its last field is true here and false in the browser view.
  return {PairingCode::app,
          "Scan with the Nimbrel app",
          "On your phone or tablet, open Nimbrel, tap <b>+</b> and point the camera at this code.",
          host.pairingLink,
          "Copy Pairing Link",
          browser.empty() ? std::string() : std::string("No app? Use the browser instead"),
          true};
}

// Whole pixels per QR module, never below 1: 33 modules at 400 target pixels give 400/33 = 12,
// while zero or negative modules, or a target smaller than the module count, give 1.
int qrModuleScale(int modules, int targetPixels) {
  if (modules <= 0) return 1;
  const int scale = targetPixels / modules;
  return scale < 1 ? 1 : scale;
}

std::string setupIntro(DesktopKind desktop) {
  const std::string privacy =
      " Nimbrel only uses them while you're connected from your own devices, and everything is "
      "end-to-end encrypted.";
  if (desktop == DesktopKind::gnomeWayland) {
    return "GNOME lets the programs of your own session show the screen and send input through "
           "its remote-desktop service, without asking." + privacy;
  }
  // Every desktop kind other than gnomeWayland gets the X11 wording, here and in both help texts
  // below.
  return "Your X11 display must allow two things: showing the screen and sending input." + privacy;
}

std::string screenAccessHelp(DesktopKind desktop) {
  if (desktop == DesktopKind::gnomeWayland) {
    return "Nimbrel shows this screen through GNOME's remote-desktop service and PipeWire. Make "
           "sure you are logged in to a GNOME session on Wayland and that PipeWire runs "
           "(systemctl --user status pipewire), then relaunch Nimbrel.";
  }
  return "To show this screen, the X server must offer the MIT-SHM and DAMAGE extensions. Log in "
         "to an X11 session (not Wayland), or start the X server with these extensions enabled, "
         "then relaunch Nimbrel.";
}

std::string inputAccessHelp(DesktopKind desktop) {
  if (desktop == DesktopKind::gnomeWayland) {
    return "Nimbrel moves the pointer and presses keys through GNOME's remote-desktop service. "
           "Make sure you are logged in to a GNOME session on Wayland, then relaunch Nimbrel.";
  }
  return "To move the pointer and press keys, the X server must offer the XTEST and XKB "
         "extensions. Log in to an X11 session (not Wayland), or start the X server with these "
         "extensions enabled, then relaunch Nimbrel.";
}

}  // namespace nimbrel::ui
