/*
 * Holds an flock on "host.lock" in the data directory for as long as the returned object lives. A
 * move hands the descriptor over and leaves -1 behind, and closing the descriptor gives the lock
 * back.
 */
#include "app/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace nimbrel {

std::optional<DataDirectoryLock> DataDirectoryLock::take(const std::filesystem::path& directory,
                                                         Mode mode, std::string* error) {
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);  // a real problem shows in open
  const std::filesystem::path file = directory / "host.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = file.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // LOCK_SH blocks until any exclusive holder lets go. LOCK_EX with LOCK_NB fails at once with
  // EWOULDBLOCK while any lock is held, which is reported as kInUse.
  const int operation = mode == Mode::shared ? LOCK_SH : LOCK_EX | LOCK_NB;
  int result;
  // A signal arriving during a blocking shared wait interrupts flock, so the call is repeated.
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (error) *error = errno == EWOULDBLOCK ? kInUse : std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  return DataDirectoryLock(fd);
}

DataDirectoryLock::DataDirectoryLock(DataDirectoryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DataDirectoryLock& DataDirectoryLock::operator=(DataDirectoryLock&& other) noexcept {
  if (this != &other) {
    // The descriptor this object held is closed first, which gives back its lock before the
    // other's is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirectoryLock::~DataDirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nimbrel
