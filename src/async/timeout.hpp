#pragma once

#include <chrono>

namespace nimbrel {

// The steady-clock duration of a time-out in seconds: negative and NaN act as zero, and very
// large values are capped instead of overflowing.
std::chrono::steady_clock::duration timeoutDuration(double seconds);

}  // namespace nimbrel
