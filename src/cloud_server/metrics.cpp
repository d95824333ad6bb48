/*
 * Turns a MetricsSnapshot into Prometheus exposition text, and keeps the API's own counters behind
 * one mutex. Request and housekeeping threads update ServiceMetrics. snapshot copies the counters
 * under the lock. renderMetrics then writes each family's HELP and TYPE lines followed by its
 * samples, always in the same order.
 */
#include "cloud_server/metrics.hpp"

#include <charconv>

namespace nimbrel::cloud {

namespace {

// std::to_chars without a precision writes the shortest text that reads back as the same double,
// so 0.25 becomes "0.25". The 64-byte buffer is more than that form ever needs.
std::string numberText(double value) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// Writes the two header lines that come before a family's samples. Name and help are pasted in as
// they are, with no escaping.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Labels arrive already formatted as key="value" pairs and are wrapped in braces only when
// present, e.g. nimbrel_relay_bytes_total{direction="to_host"} 42. Doubles go through numberText
// and integers through std::to_string.
template <typename Number>
void sample(std::string& out, const char* name, const std::string& labels, Number value) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  if constexpr (std::is_floating_point_v<Number>) {
    out += " " + numberText(value) + "\n";
  } else {
    out += " " + std::to_string(value) + "\n";
  }
}

}  // namespace

std::string renderMetrics(const MetricsSnapshot& m) {
  std::string out;
  family(out, "nimbrel_hosts_online", "gauge",
         "Computers whose control connection is on this instance.");
  sample(out, "nimbrel_hosts_online", "", m.hostsOnline);
  family(out, "nimbrel_relay_sessions_open", "gauge",
         "Relayed sessions open or waiting for their computer on this instance.");
  sample(out, "nimbrel_relay_sessions_open", "", m.sessionsOpen);
  family(out, "nimbrel_relay_sessions_ended_total", "counter", "Relayed sessions that have ended.");
  sample(out, "nimbrel_relay_sessions_ended_total", "", m.sessionsEnded);
  family(out, "nimbrel_relay_bytes_total", "counter", "Bytes relayed, by direction.");
  sample(out, "nimbrel_relay_bytes_total", "direction=\"to_host\"", m.bytesToHosts);
  sample(out, "nimbrel_relay_bytes_total", "direction=\"to_client\"", m.bytesToClients);
  family(out, "nimbrel_api_requests_total", "counter", "API requests answered, by HTTP status.");
  // std::map yields statuses in ascending order, so 200 is written before 404. With no requests
  // counted, the family has its HELP and TYPE lines but no samples.
  for (const auto& [status, count] : m.requestsByStatus) {
    sample(out, "nimbrel_api_requests_total", "status=\"" + std::to_string(status) + "\"", count);
  }
  family(out, "nimbrel_rate_limited_total", "counter",
         "Requests and relay connections refused for coming too often.");
  sample(out, "nimbrel_rate_limited_total", "", m.rateLimited);
  family(out, "nimbrel_store_latency_seconds", "gauge",
         "How long the last check of the store took.");
  sample(out, "nimbrel_store_latency_seconds", "", m.storeLatency);
  family(out, "nimbrel_store_up", "gauge", "1 when the last check reached the store.");
  // The bool becomes the int 1 or 0, so the integer branch of sample writes it.
  sample(out, "nimbrel_store_up", "", m.storeReachable ? 1 : 0);
  family(out, "nimbrel_store_errors_total", "counter", "Checks of the store that failed.");
  sample(out, "nimbrel_store_errors_total", "", m.storeErrors);
  return out;
}

void ServiceMetrics::countRequest(int status) {
  std::lock_guard lock(lock_);
  // operator[] creates a status's entry at zero on first use, so the first 500 leaves the map
  // holding {500: 1}.
  ++counts_.requestsByStatus[status];
}

void ServiceMetrics::countRateLimited() {
  std::lock_guard lock(lock_);
  ++counts_.rateLimited;
}

void ServiceMetrics::storeChecked(double seconds, bool reachable) {
  std::lock_guard lock(lock_);
  counts_.storeLatency = seconds;
  counts_.storeReachable = reachable;
  // Latency and reachability describe only the latest check, while storeErrors adds up every
  // failed one.
  if (!reachable) ++counts_.storeErrors;
}

MetricsSnapshot ServiceMetrics::snapshot() const {
  std::lock_guard lock(lock_);
  // Returns a copy made under the lock, so the caller renders without holding the mutex. Nothing
  // here sets hostsOnline, sessionsOpen, sessionsEnded or the byte totals, so they stay at their
  // defaults.
  return counts_;
}

}  // namespace nimbrel::cloud
