#pragma once

// What the service counts for its operators, and the Prometheus text format it is read in
// (GET /metrics).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace nimbrel::cloud {

struct MetricsSnapshot {
  int hostsOnline = 0;   // control connections on this instance
  int sessionsOpen = 0;  // relayed sessions open or waiting for their host
  std::uint64_t sessionsEnded = 0;
  std::uint64_t bytesToHosts = 0;    // relayed, since the start
  std::uint64_t bytesToClients = 0;  // relayed, since the start
  std::map<int, std::uint64_t> requestsByStatus;  // API answers by HTTP status
  std::uint64_t rateLimited = 0;  // requests and upgrades refused for their rate
  double storeLatency = 0;        // seconds the last store check took
  std::uint64_t storeErrors = 0;  // store checks that failed
  bool storeReachable = true;     // the last store check succeeded
};

// The exposition text: a HELP and TYPE line per family, then its samples.
std::string renderMetrics(const MetricsSnapshot& metrics);

// The counters the API and the housekeeping update from their threads.
class ServiceMetrics {
 public:
  void countRequest(int status);
  void countRateLimited();
  void storeChecked(double seconds, bool reachable);
  // The counters; the relay's figures are left for the caller to fill in.
  MetricsSnapshot snapshot() const;

 private:
  mutable std::mutex lock_;
  MetricsSnapshot counts_;
};

}  // namespace nimbrel::cloud
