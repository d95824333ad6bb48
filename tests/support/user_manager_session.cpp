/*
 * Starts a private systemd user manager for tests, as root, in its own mount namespace, with HOME,
 * XDG directories and the session bus moved under root_. The constructor sets the environment,
 * starts the manager behind a bind mount of root_/run-systemd over /run/systemd, and then waits
 * twice. First it waits for READY=1 on a notification socket, then for the manager's name on the
 * session bus. Any failure leaves a reason in unavailable_ and returns early. systemctl runs in a
 * fresh namespace with the same bind mount, so it reaches this manager. The destructor stops the
 * manager and then restores the saved environment.
 */
#include "support/user_manager_session.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace nimbrel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One shell word (the temporary paths and the commands here hold no single quote).
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// home_ and runtime_ are built from root_, which must already hold its path when they are
// initialised.
UserManagerSession::UserManagerSession(const fs::path& unitDataDirectory)
    : home_(root_ / "home"), runtime_(root_ / "run") {
  // Returning here leaves saved_ empty and manager_ null, so the destructor neither signals nor
  // restores anything.
  if (::geteuid() != 0) {
    unavailable_ = "a private mount namespace needs root";
    return;
  }
  fs::create_directories(home_ / ".config/systemd/user");
  fs::create_directories(runtime_);
  // owner_all leaves the runtime directory readable and writable only by its owner.
  fs::permissions(runtime_, fs::perms::owner_all);
  fs::create_directories(root_ / "run-systemd/system");

  const std::map<std::string, std::optional<std::string>> environment = {
      {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", configHome().string()},
      {"XDG_RUNTIME_DIR", runtime_.string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()},
  };
  // Each old value is saved, with nullopt when unset, before it is overwritten. These values also
  // reach sd_bus_open_user and the shells that popen starts.
  for (const auto& [name, value] : environment) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value->c_str(), 1);
  }
  std::string dataDirs = "/usr/local/share:/usr/share";
  // A given unit directory is searched before the system ones.
  if (!unitDataDirectory.empty()) dataDirs = unitDataDirectory.string() + ":" + dataDirs;

  // The manager says READY=1 on NOTIFY_SOCKET once it has reached basic.target (its sockets,
  // the session bus's among them, listen by then).
  const fs::path notifyPath = root_ / "notify";
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf truncates a path longer than sun_path instead of overflowing it.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notifyPath.c_str());
  if (notify < 0 || ::bind(notify, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    unavailable_ = "no notification socket";
    if (notify >= 0) ::close(notify);
    return;
  }
  manager_ = std::make_unique<Process>(
      "/usr/bin/unshare", std::vector<std::string>{"--mount", "--propagation", "private", "sh", "-c",
                                          inNamespace("exec /lib/systemd/systemd --user")},
      std::map<std::string, std::optional<std::string>>{{"XDG_DATA_DIRS", dataDirs},
                                                        {"NOTIFY_SOCKET", notifyPath.string()},
                                                        {"DISPLAY", std::nullopt},
                                                        {"WAYLAND_DISPLAY", std::nullopt}});
  std::string said;
  pollfd wait{notify, POLLIN, 0};
  // Each datagram replaces said, so READY=1 must arrive within a single datagram. The loop also
  // ends when poll waits 30 s with nothing to read, or when recv fails.
  while (said.find("READY=1") == std::string::npos && ::poll(&wait, 1, 30000) == 1) {
    char datagram[4096];
    const ssize_t got = ::recv(notify, datagram, sizeof datagram, 0);
    if (got <= 0) break;
    said.assign(datagram, static_cast<std::size_t>(got));
  }
  ::close(notify);
  if (said.find("READY=1") == std::string::npos) {
    unavailable_ = "the user manager did not start: " + manager_->errorOutput();
    return;
  }
  // The session bus starts on its first client (this one), and the manager joins it once it
  // runs, as it has long done when a session's programs start.
  if (!waitForBusName("org.freedesktop.systemd1", 30)) {
    // Last step, so no return is needed; unavailable_ alone marks the failure.
    unavailable_ = "the user manager never appeared on its session bus";
  }
}

bool UserManagerSession::waitForBusName(const std::string& name, int seconds) const {
  sd_bus* bus = nullptr;
  // sd_bus_open_user connects through DBUS_SESSION_BUS_ADDRESS, which the constructor pointed at
  // runtime_/bus.
  if (sd_bus_open_user(&bus) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool owned = false;
  while (!owned && std::chrono::steady_clock::now() < deadline) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    // A call or read that fails counts as not owned and is retried 20 ms later until the deadline.
    // error and reply are freed on every pass.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                           name.c_str()) >= 0 &&
        sd_bus_message_read(reply, "b", &has) >= 0) {
      owned = has != 0;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (!owned) std::this_thread::sleep_for(20ms);
  }
  sd_bus_flush_close_unref(bus);
  return owned;
}

std::string UserManagerSession::inNamespace(const std::string& command) const {
  // Only this process's private mount namespace gets the bind mount, so the host's /run/systemd is
  // left untouched. The manager and each systemctl call all see root_/run-systemd there.
  return "mount --bind " + (root_ / "run-systemd").string() + " /run/systemd && " + command;
}

UserManagerSession::~UserManagerSession() {
  // SIGTERM is sent only to a running manager. The environment is restored only after the wait, so
  // the manager never sees it change under it.
  if (manager_ && manager_->running()) {
    // SIGTERM asks a user manager to stop its units and exit, as at the end of a session.
    manager_->signal(SIGTERM);
    if (!manager_->wait(30s)) std::fprintf(stderr, "the user manager did not exit on SIGTERM\n");
  }
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

UserManagerSession::Result UserManagerSession::systemctl(const std::string& arguments) const {
  Result result;
  // systemctl answers "offline" to everything on a system not booted with systemd: it runs
  // where the manager does.
  const std::string command = "unshare --mount --propagation private sh -c " +
                              quoted(inNamespace("systemctl --user --no-pager " + arguments)) +
                              " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // If popen fails, the default Result is returned.
  if (!pipe) return result;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, read);
  const int status = ::pclose(pipe);
  // -1 means the shell did not exit normally, for example when killed by a signal.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Trailing newlines and spaces are stripped, so is-active output such as "active\n" compares
  // equal to "active".
  while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == ' ')) {
    result.output.pop_back();
  }
  return result;
}

bool UserManagerSession::waitForUnitState(const std::string& unit, const std::string& state,
                                          int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The first check comes before the deadline test, so even with seconds = 0 the state is read
  // once.
  while (systemctl("is-active " + unit).output != state) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void UserManagerSession::addUnit(const std::string& name, const std::string& text) {
  // The temporary ofstream closes at the end of this statement, so the file is complete before
  // daemon-reload makes the manager read it.
  std::ofstream(configHome() / "systemd/user" / name) << text;
  systemctl("daemon-reload");
}

}  // namespace nimbrel::test
