#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nimbrel {

// The data directory's lock ("host.lock" in it). A running host holds it shared for its life;
// "--new-key" takes it alone, so that it never writes a configuration that a running host would
// write over with the key it holds in memory.
class DataDirectoryLock {
 public:
  enum class Mode { shared, exclusive };
  // The `error` of an exclusive take while a host holds the lock.
  static constexpr const char* kInUse = "in use";

  // Shared waits for an exclusive holder (a key being replaced, a moment); exclusive does not
  // wait, and gives nothing while a host holds it. Nothing also when the lock file cannot be
  // opened; `error` says why.
  static std::optional<DataDirectoryLock> take(const std::filesystem::path& directory, Mode mode,
                                               std::string* error = nullptr);

  DataDirectoryLock(DataDirectoryLock&& other) noexcept;
  DataDirectoryLock& operator=(DataDirectoryLock&& other) noexcept;
  DataDirectoryLock(const DataDirectoryLock&) = delete;
  DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;
  ~DataDirectoryLock();

 private:
  explicit DataDirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace nimbrel
