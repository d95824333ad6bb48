#include "cloud_server/upgrade_throttle.hpp"

#include <algorithm>
#include <cmath>

#include "cloud_server/event_log.hpp"

namespace nimbrel::cloud {

std::optional<ApiResponse> UpgradeThrottle::refusal(const std::string& key, double now) {
  std::optional<double> wait = byAddress_.peek(key, now);
  bool everyone = false;
  // When too many fail from everywhere, only addresses that failed lately are refused: a clean
  // address with a good credential is never locked out by others' guessing.
  if (!wait && byAddress_.used(key, now)) {
    wait = overall_.peek("", now);
    everyone = wait.has_value();
  }
  if (!wait) return std::nullopt;
  const double retry = std::max(1.0, std::ceil(*wait));
  const std::string spell = everyone ? "" : key;
  if (const auto logged = refusalLogged_.find(spell);
      logged == refusalLogged_.end() || logged->second <= now) {
    logEvent(LogLevel::warning, everyone ? "refusing relay connections: too many failed lately, from everywhere"
                      : "refusing relay connections from " + key + ": too many failed lately");
    std::erase_if(refusalLogged_, [now](const auto& entry) { return entry.second <= now; });
  }
  // A spell lasts while refusals keep coming; it is logged once.
  refusalLogged_[spell] = now + retry;
  ApiResponse answer =
      everyone ? apiError(503, "busy", "Too many failed relay connections; try again later")
               : apiError(429, "too_many_failures",
                          "Too many failed relay connections from your address; try again later");
  answer.retryAfter = retry;
  return answer;
}

void UpgradeThrottle::failed(const std::string& key, double now) {
  byAddress_.take(key, now);
  overall_.take("", now);
}

}  // namespace nimbrel::cloud
