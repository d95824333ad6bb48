#pragma once

#include <chrono>

namespace nimbrel {

// Seconds of system uptime (a monotonic clock), the time base of every time-out and rate.
inline double uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds since the epoch (the wall clock), for what is stored or shown as a date.
inline double systemSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace nimbrel
