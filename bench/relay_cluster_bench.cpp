// nimbrel-cloud scaled out, on loopback: instances on one PostgreSQL store (a test cluster of
// Debian's server) behind HAProxy running the repository's deploy/haproxy.cfg.
//
//   relay_scaled_out/instances:N  0: one instance reached directly; 1: one instance behind
//                     HAProxy; 2: two instances behind HAProxy, the host's control connection
//                     held by "a" and its clients landing on "b" (each session announced
//                     across). Counters: relay_MBps (64 KiB messages client -> host),
//                     round_trip_us (16 bytes there and back), sessions_per_s (4 hosts opening
//                     20 sessions each at once: ticket, client socket, announcement, the host's
//                     session socket); means of three runs
//   relay_idle_hosts  one instance holding 1000 idle host control connections: resident
//                     memory per connection (kB_per_host), against the service before they came

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/descriptor_limit.hpp"
#include "cloud_process.hpp"
#include "cloud_server/haproxy_front.hpp"
#include "cloud_server/postgres_cluster.hpp"
#include "relay_support.hpp"

namespace nimbrel::bench {
namespace {

namespace asio = boost::asio;
using cloud::test::HaproxyFront;
using cloud::test::PostgresCluster;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 4, kSessionsPerHost = 20;  // tickets are limited per account
constexpr int kIdleHosts = 500;

std::vector<std::string> instanceArgs(const std::string& id, bool proxied) {
  std::vector<std::string> args = {"--instance-id", id, "--max-sessions-per-host", "1000"};
  if (proxied) args.push_back("--proxy-protocol");
  return args;
}

// Sessions set up per second by `hosts` at once, each on a thread of its own with its own
// control connection (held by instance "a"), its clients sent to `clientInstance`.
double sessionsPerSecond(const ApiClient& api, const std::vector<std::string>& tokens,
                         const std::vector<ApiClient::Host>& hosts, const std::string& clientInstance) {
  std::vector<Clock::time_point> starts(hosts.size()), ends(hosts.size());
  std::vector<std::exception_ptr> errors(hosts.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        asio::io_context io;
        auto control = drive(io, dial(api.port, "/v2/host", asHost(hosts[i].relayToken, "a")));
        starts[i] = Clock::now();
        drive(io, openSessions(api, tokens[i], hosts[i], *control, kSessionsPerHost, clientInstance));
        ends[i] = Clock::now();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  const double seconds =
      std::chrono::duration<double>(*std::max_element(ends.begin(), ends.end()) -
                                    *std::min_element(starts.begin(), starts.end()))
          .count();
  return static_cast<double>(hosts.size()) * kSessionsPerHost / seconds;
}

void relay_scaled_out(benchmark::State& state) {
  constexpr int kRuns = 3;  // each with hosts and accounts of its own: tickets are limited per account
  const int arm = static_cast<int>(state.range(0));
  const std::string store = PostgresCluster::shared().newDatabase();
  CloudProcess a(kRuns * kHosts, instanceArgs("a", arm > 0), store);
  std::optional<CloudProcess> b;
  if (arm == 2) b.emplace(0, instanceArgs("b", true), store);
  std::optional<HaproxyFront> front;
  if (arm > 0) front.emplace(a.port(), b ? b->port() : a.port());
  const ApiClient api{front ? front->port() : a.port()};
  const std::string clientInstance = arm == 2 ? "b" : "";

  std::vector<std::string> tokens;
  std::vector<ApiClient::Host> hosts;
  for (int i = 0; i < kRuns * kHosts; ++i) {
    tokens.push_back(a.token(i));
    hosts.push_back(api.addHost(tokens.back()));
  }
  asio::io_context io;
  double megabytesPerSecond = 0, roundTrip = 0, setups = 0;
  int run = 0;
  for (auto _ : state) {
    const auto first = static_cast<std::ptrdiff_t>(run++ * kHosts);
    const std::vector<std::string> runTokens(tokens.begin() + first, tokens.begin() + first + kHosts);
    const std::vector<ApiClient::Host> runHosts(hosts.begin() + first, hosts.begin() + first + kHosts);
    {
      auto control = drive(io, dial(api.port, "/v2/host", asHost(runHosts[0].relayToken, "a")));
      auto pair = std::move(drive(io, openSessions(api, runTokens[0], runHosts[0], *control, 1, clientInstance))[0]);
      timeRoundTrips(io, pair, 100);  // warm up
      constexpr int kCount = 512;     // 32 MiB
      megabytesPerSecond += kCount * kMessage / 1e6 / timeTransfer(io, pair, kCount);
      roundTrip += timeRoundTrips(io, pair, 2000);
    }
    setups += sessionsPerSecond(api, runTokens, runHosts, clientInstance);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["relay_MBps"] = megabytesPerSecond / n;
  state.counters["round_trip_us"] = roundTrip / n * 1e6;
  state.counters["sessions_per_s"] = setups / n;
}
BENCHMARK(relay_scaled_out)
    ->ArgName("instances")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();

// The loopback address host number `i` calls from: enrolments and connections are limited per
// address, twenty hosts share one.
std::string hostAddress(int i) { return "127.0.1." + std::to_string(i / 20 + 1); }

void relay_idle_hosts(benchmark::State& state) {
  raiseDescriptorLimit();  // a socket per host here as in the service
  constexpr int kPerAccount = 10;  // claims are limited per account
  CloudProcess cloud(kIdleHosts / kPerAccount, {});
  std::vector<ApiClient::Host> hosts;
  for (int i = 0; i < kIdleHosts; ++i) {
    hosts.push_back(ApiClient{cloud.port(), hostAddress(i)}.addHost(cloud.token(i / kPerAccount)));
  }
  asio::io_context io;
  std::vector<std::unique_ptr<WebSocket>> controls;
  double perHost = 0;
  for (auto _ : state) {
    const double before = cloud.residentMegabytes();
    for (int i = 0; i < kIdleHosts; ++i) {
      const auto& host = hosts[static_cast<std::size_t>(i)];
      controls.push_back(drive(io, dial(cloud.port(), "/v2/host", asHost(host.relayToken, "", hostAddress(i)))));
    }
    perHost = (cloud.residentMegabytes() - before) * 1024 / kIdleHosts;
  }
  state.counters["hosts"] = kIdleHosts;
  state.counters["kB_per_host"] = perHost;
  state.counters["service_MB"] = cloud.residentMegabytes();
}
BENCHMARK(relay_idle_hosts)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace nimbrel::bench
