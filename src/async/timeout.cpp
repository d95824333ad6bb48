/*
 * A `!(seconds > 0)` test is also true for NaN, and the century cap keeps duration_cast from
 * overflowing.
 */
#include "async/timeout.hpp"

#include <algorithm>

namespace nimbrel {

std::chrono::steady_clock::duration timeoutDuration(double seconds) {
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;  // a century: "never" in practice
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongest)));
}

}  // namespace nimbrel
