#pragma once

#include <map>
#include <optional>
#include <string>

#include "cloud_server/cloud_api.hpp"
#include "cloud_server/limits.hpp"
#include "cloud_server/rate_limiter.hpp"

namespace nimbrel::cloud {

// Relay upgrades that failed, counted by address key and in all (Limits::failedUpgrades…).
// Used on the server's strand; times are seconds since the epoch.
class UpgradeThrottle {
 public:
  explicit UpgradeThrottle(const Limits& limits)
      : byAddress_(limits.failedUpgradesPerAddress), overall_(limits.failedUpgrades) {}

  // The answer for an upgrade from `key` when its address, or everyone, failed too often
  // lately; each spell of refusals is logged once.
  std::optional<ApiResponse> refusal(const std::string& key, double now);

  // An upgrade from `key` failed.
  void failed(const std::string& key, double now);

 private:
  RateLimiter byAddress_;
  RateLimiter overall_;
  std::map<std::string, double> refusalLogged_;  // key ("" for everyone) -> end of its spell
};

}  // namespace nimbrel::cloud
