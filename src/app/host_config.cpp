/*
 * Finds the data directory, makes new identities, converts HostConfig to and from its JSON file
 * form, and loads and saves that file. loadConfig reads the raw bytes, decodes them over a fresh
 * identity, and on any failure keeps the old file as "config.json.bad" before saving a new
 * identity. A process-wide home override, guarded by a mutex, is consulted first when
 * dataDirectory resolves the directory.
 */
#include "app/host_config.hpp"

#include <boost/json.hpp>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/pretty_json.hpp"
#include "base/private_file.hpp"
#include "base/random.hpp"
#include "platform/host_name.hpp"

namespace nimbrel {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kFileName = "config.json";
constexpr const char* kBadFileName = "config.json.bad";

// setHomeOverride and dataDirectory may be called from different threads; this mutex guards the
// override between them.
std::mutex homeOverrideLock;
std::optional<fs::path> homeOverrideValue;

fs::path userHomeDirectory() {
  // An empty HOME counts as unset. The password database is tried next and the current directory
  // last.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return fs::current_path();
}

bool pathExists(const fs::path& path) {
  std::error_code error;
  // symlink_status makes a dangling symbolic link count as existing. On an error the status reads
  // as not found, so the answer is false.
  return fs::exists(fs::symlink_status(path, error));
}

std::string errnoText(int error) { return std::strerror(error); }

// Reads one typed member of the file's object. Absent and null keep `target`.
template <typename T>
bool readMember(const json::object& object, std::string_view key, T& target, std::string* error) {
  const json::value* value = object.if_contains(key);
  // Returning true keeps the caller's chain going with `target` untouched.
  if (!value || value->is_null()) return true;
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (value->is_string()) {
      target = std::string(value->get_string());
      ok = true;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value->is_bool()) {
      target = value->get_bool();
      ok = true;
    }
  } else {
    if (value->is_int64()) {
      target = value->get_int64();
      ok = true;
    } else if (value->is_uint64() && value->get_uint64() <= INT64_MAX) {
      target = static_cast<std::int64_t>(value->get_uint64());
      ok = true;
    } else if (value->is_double()) {
      // An integral number written with a fraction or exponent ("7300.0", "7.3e3").
      const double d = value->get_double();
      // The lower bound -2^63 fits and is inclusive; 2^63 does not fit, so it is excluded.
      // "7300.0" gives 7300, while "7300.5" fails the trunc test. NaN fails it too, and infinities
      // fail the bounds.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        target = static_cast<std::int64_t>(d);
        ok = true;
      }
    }
  }
  // In decodeConfig's chain the first failure stops the rest, so `error` names the first bad key.
  if (!ok && error) *error = "\"" + std::string(key) + "\" has the wrong type";
  return ok;
}

enum class ReadStatus { ok, missing, unreadable };

// Reads the whole file in 16 KiB chunks. A missing file (ENOENT) is told apart from other
// failures, because loadConfig handles the two differently.
ReadStatus readFile(const fs::path& path, std::string& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadStatus::missing;
    error = errnoText(errno);
    return ReadStatus::unreadable;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A zero-byte read is end of file.
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is simply repeated.
      if (errno == EINTR) continue;
      error = errnoText(errno);
      ::close(fd);
      return ReadStatus::unreadable;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadStatus::ok;
}

}  // namespace

void setHomeOverride(std::optional<fs::path> directory) {
  std::lock_guard lock(homeOverrideLock);
  homeOverrideValue = std::move(directory);
}

fs::path resolveDataDirectory(const std::optional<fs::path>& override, const char* environmentHome,
                              const fs::path& userHome) {
  if (override) return *override;
  // A relative "VANTAFRAME_HOME" is resolved against the current directory at the time of the
  // call.
  if (environmentHome && *environmentHome) return fs::absolute(environmentHome);
  const fs::path current = userHome / ".nimbrel";
  // ".nimbrel" wins over ".vantaframe" whenever both exist; when neither exists, ".nimbrel" is
  // returned even though it does not exist yet.
  if (pathExists(current)) return current;
  const fs::path older = userHome / ".vantaframe";
  if (pathExists(older)) return older;
  return current;
}

fs::path dataDirectory() {
  std::optional<fs::path> override;
  {
    std::lock_guard lock(homeOverrideLock);
    // Only the copy is made under the lock; the environment and home lookups run outside it.
    override = homeOverrideValue;
  }
  return resolveDataDirectory(override, std::getenv("VANTAFRAME_HOME"), userHomeDirectory());
}

// 32 random bytes become 64 hex digits, the length decodeConfig accepts for "secret".
std::string newSecret() { return hexEncode(randomBytes(32)); }

HostConfig newIdentity() {
  HostConfig config;
  // 8 random bytes give the 16 hex digits of the host identifier.
  config.hostID = hexEncode(randomBytes(8));
  config.secret = newSecret();
  config.name = defaultHostName();
  config.port = kDefaultPort;
  config.api = std::string(kDefaultApiBase);
  config.cloud = true;
  return config;
}

std::string encodeConfig(const HostConfig& config) {
  const json::object object{
      {"host_id", config.hostID}, {"secret", config.secret},      {"name", config.name},
      {"port", config.port},      {"api", config.api},            {"cloud", config.cloud},
      {"cloud_id", config.cloudID}, {"host_token", config.hostToken},
      {"allowed_origins", json::array(config.allowedOrigins.begin(), config.allowedOrigins.end())},
      {"refuse_v1", config.refuseVersion1},
  };
  return prettyJson(object);
}

std::optional<HostConfig> decodeConfig(std::string_view text, std::string* error) {
  std::error_code parseError;
  const json::value value = json::parse(text, parseError);
  if (parseError) {
    if (error) *error = "not JSON: " + parseError.message();
    return std::nullopt;
  }
  if (!value.is_object()) {
    if (error) *error = "not a JSON object";
    return std::nullopt;
  }
  const json::object& object = value.get_object();

  // Decoding starts from a fresh identity, so any key absent from the file takes its random or
  // default value. "cloud_id" and "host_token" are empty there.
  HostConfig config = newIdentity();
  if (!readMember(object, "host_id", config.hostID, error) ||
      !readMember(object, "secret", config.secret, error) ||
      !readMember(object, "name", config.name, error) ||
      !readMember(object, "port", config.port, error) ||
      !readMember(object, "api", config.api, error) ||
      !readMember(object, "cloud", config.cloud, error) ||
      !readMember(object, "cloud_id", config.cloudID, error) ||
      !readMember(object, "host_token", config.hostToken, error) ||
      !readMember(object, "refuse_v1", config.refuseVersion1, error)) {
    return std::nullopt;
  }
  // Written by hand: a mistake here must not cost the identity. The texts are taken, anything
  // else is left out (and so refused as an origin).
  if (const json::value* origins = object.if_contains("allowed_origins");
      origins && origins->is_array()) {
    for (const json::value& origin : origins->get_array()) {
      if (origin.is_string()) config.allowedOrigins.emplace_back(origin.get_string());
    }
  }
  // The secret is checked last, after any value it was given. Example: "secret": "abcd" decodes to
  // 2 bytes and the whole file is refused.
  const auto key = hexDecode(config.secret);
  if (!key || key->size() != 32) {
    if (error) *error = "\"secret\" is not 32 bytes of hexadecimal";
    return std::nullopt;
  }
  return config;
}

HostConfig loadConfig(const fs::path& directory) {
  const fs::path file = directory / kFileName;
  std::string bytes;
  std::string problem;
  const ReadStatus status = readFile(file, bytes, problem);
  if (status == ReadStatus::ok) {
    // When decoding fails, `problem` already holds decodeConfig's reason and control falls through
    // to the recovery below.
    if (auto config = decodeConfig(bytes, &problem)) return *config;
  } else if (status == ReadStatus::unreadable) {
    problem = "unreadable: " + problem;
  }

  HostConfig fresh = newIdentity();
  // A missing file is not an error: the fresh identity is simply saved. Example: a file with
  // "port": "x" fails with "\"port\" has the wrong type", is renamed to "config.json.bad", and a
  // new identity is saved.
  if (status != ReadStatus::missing) {
    // Keep the old bytes: the identity, pairing key and enrolment in them may be recoverable.
    const fs::path kept = directory / kBadFileName;
    // rename replaces any earlier "config.json.bad".
    if (::rename(file.c_str(), kept.c_str()) != 0) {
      logLine(LogLevel::error, LogChannel::controller,
              "The configuration " + file.string() + " is not usable (" + problem +
                  ") and couldn't be kept as " + kept.string() + " (" + errnoText(errno) +
                  "); running with a new identity that is not saved.");
      // Without a kept copy the unusable file must not be overwritten, so the new identity is not
      // saved.
      return fresh;
    }
    logLine(LogLevel::warning, LogChannel::controller,
            "The configuration " + file.string() + " is not usable (" +
                                        problem + "); kept it as " + kept.string() +
                                        " and made a new identity.");
  }
  // The save's result is not checked; saveConfig logs its own failure.
  saveConfig(fresh, directory);
  return fresh;
}

HostConfig loadConfig() { return loadConfig(dataDirectory()); }

bool saveConfig(const HostConfig& config, const fs::path& directory) {
  const fs::path file = directory / kFileName;
  std::error_code ignored;
  fs::create_directories(directory, ignored);  // a real problem shows in the write below
  std::string error;
  // writePrivateFile does the actual write; this function only reports failure.
  if (!writePrivateFile(file, encodeConfig(config), error)) {
    logLine(LogLevel::error, LogChannel::controller,
            "Couldn't save the configuration to " + file.string() + ": " + error);
    return false;
  }
  return true;
}

bool saveConfig(const HostConfig& config) { return saveConfig(config, dataDirectory()); }

}  // namespace nimbrel
