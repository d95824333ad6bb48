/*
 * Finds, reads and writes the per-user settings file and the autostart desktop entry, both placed
 * under the user's configuration directory. Loading tolerates a missing or malformed file and
 * falls back to default settings. Saving writes through writePrivateFile and logs any failure.
 * Autostart counts as on exactly when the entry exists as a regular file, and turning it on writes
 * an entry whose Exec line is the running program's path, quoted when it needs to be.
 */
#include "platform/user_settings.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/pretty_json.hpp"
#include "base/private_file.hpp"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// XDG_CONFIG_HOME wins when it is set and non-empty, then $HOME/.config, then .config under the
// working directory; an empty variable counts as unset.
fs::path configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  return fs::current_path() / ".config";
}

}  // namespace

fs::path userSettingsPath() { return configHome() / "nimbrel" / "settings.json"; }

fs::path autostartEntryPath() { return configHome() / "autostart" / "nimbrel.desktop"; }

// A file that is absent, unreadable, not JSON or not an object gives default settings. Each key is
// taken only when it has the right JSON type, so a key of the wrong type keeps its default while
// the other keys still load.
UserSettings loadUserSettings(const fs::path& path) {
  UserSettings settings;
  std::ifstream file(path);
  if (!file) return settings;
  std::ostringstream text;
  text << file.rdbuf();
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text.str(), error);
  if (error || !value.is_object()) return settings;
  const auto& object = value.get_object();
  if (const auto* v = object.if_contains("keepAwake"); v && v->is_bool()) settings.keepAwake = v->get_bool();
  if (const auto* v = object.if_contains("pairedOnce"); v && v->is_bool()) settings.pairedOnce = v->get_bool();
  if (const auto* v = object.if_contains("leaveToken"); v && v->is_string()) {
    settings.leaveToken = std::string(v->get_string());
  }
  return settings;
}

bool saveUserSettings(const UserSettings& settings, const fs::path& path, std::string& error) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);  // a real problem shows in the write
  boost::json::object object{{"keepAwake", settings.keepAwake},
                             {"pairedOnce", settings.pairedOnce}};
  // An empty token leaves the key out of the file, so a later load keeps leaveToken at its
  // default.
  if (!settings.leaveToken.empty()) object["leaveToken"] = settings.leaveToken;
  if (!writePrivateFile(path, prettyJson(object), error)) {
    logLine(LogLevel::error, "Couldn't save the settings to " + path.string() + ": " + error);
    return false;
  }
  return true;
}

// The error text is discarded here, but the overload it calls has already logged the failure.
bool saveUserSettings(const UserSettings& settings, const fs::path& path) {
  std::string error;
  return saveUserSettings(settings, path, error);
}

// Any filesystem error counts as disabled, and so does a directory or other non-regular file at
// that path.
bool autostartEnabled(const fs::path& entry) {
  std::error_code error;
  return fs::is_regular_file(entry, error);
}

std::filesystem::path currentProgram() {
  std::error_code code;
  // On Linux this link names the running executable; if it cannot be read, the bare name goes into
  // the Exec line instead.
  fs::path path = fs::read_symlink("/proc/self/exe", code);
  return code ? fs::path("nimbrel") : path;
}

std::string desktopExecArgument(const std::string& argument) {
  // An argument with no reserved character is written bare: "/usr/bin/nimbrel" stays as it is,
  // while "/opt/my app/nimbrel" becomes "\"/opt/my app/nimbrel\"".
  if (argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a literal percent sign, not a field code
    quoted += c;
  }
  return quoted + '"';
}

bool setAutostart(bool on, const fs::path& entry, const fs::path& program, std::string& error) {
  std::error_code code;
  if (!on) {
    // fs::remove returns false without an error for an entry that is already gone, so turning off
    // twice still succeeds.
    fs::remove(entry, code);
    if (code) error = code.message();
    return !code;
  }
  // The error from creating the directory is not checked; if it fails, the write below fails too
  // and its error is the one reported.
  fs::create_directories(entry.parent_path(), code);
  const std::string text = "[Desktop Entry]\nType=Application\nName=Nimbrel\n"
                           "Comment=Reach this computer from your phone\nExec=" +
                           desktopExecArgument(program.string()) +
                           "\nX-GNOME-Autostart-enabled=true\n";
  if (!writePrivateFile(entry, text, error)) {
    error = "cannot write " + entry.string() + ": " + error;
    return false;
  }
  return true;
}

}  // namespace nimbrel
