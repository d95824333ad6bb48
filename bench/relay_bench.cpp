// The cloud relay against a direct Beast connection, on loopback, with the real nimbrel-cloud
// program as the relay (its own process, so its memory can be read). The benchmark's own ends
// (clients and the hosts' session sockets) run on one io_context on the benchmark thread, for
// the relay and the direct figures alike.
//
//   relay_throughput  64 KiB binary messages client -> host: relay_MBps next to direct_MBps
//                     (goal: relay >= 70 % of direct)
//   relay_latency     a 16-byte message there and back: relay_us next to direct_us
//                     (goal: relay < 1.5x direct)
//   relay_load        200 relayed sessions at once, 4 MB each way in 64 KiB messages: the
//                     service's peak resident memory, the median and slowest session (goal:
//                     nothing lost, peak < 256 MB, slowest < 3x median)

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "cloud_process.hpp"
#include "relay_support.hpp"

namespace nimbrel::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// nimbrel-cloud with `accounts` accounts, as hosts and clients reach it.
class Cloud : public CloudProcess {
 public:
  explicit Cloud(int accounts) : CloudProcess(accounts, {"--max-sessions-per-host", "1000"}) {}

  ApiClient api() const { return ApiClient{port()}; }
};

asio::awaitable<void> receiveInto(WebSocket& at, std::size_t total, std::size_t& counter) {
  counter += co_await receiveBytes(at, total);
}

void relay_throughput(benchmark::State& state) {
  Cloud cloud(1);
  const auto host = cloud.api().addHost(cloud.token());
  asio::io_context io;
  auto control = drive(io, dial(cloud.port(), "/v2/host", asHost(host.relayToken)));
  auto relayed = std::move(drive(io, openSessions(cloud.api(), cloud.token(), host, *control, 1, ""))[0]);
  auto direct = drive(io, directPair());
  constexpr int kCount = 1024;  // 64 MiB
  double relaySeconds = 0, directSeconds = 0;
  for (auto _ : state) {
    relaySeconds += timeTransfer(io, relayed, kCount);
    directSeconds += timeTransfer(io, direct, kCount);
  }
  const double megabytes = static_cast<double>(state.iterations()) * kCount * kMessage / 1e6;
  state.counters["relay_MBps"] = megabytes / relaySeconds;
  state.counters["direct_MBps"] = megabytes / directSeconds;
  state.counters["relay_vs_direct"] = directSeconds / relaySeconds;
}
BENCHMARK(relay_throughput)->Unit(benchmark::kMillisecond)->Iterations(3);

void relay_latency(benchmark::State& state) {
  Cloud cloud(1);
  const auto host = cloud.api().addHost(cloud.token());
  asio::io_context io;
  auto control = drive(io, dial(cloud.port(), "/v2/host", asHost(host.relayToken)));
  auto relayed = std::move(drive(io, openSessions(cloud.api(), cloud.token(), host, *control, 1, ""))[0]);
  auto direct = drive(io, directPair());
  constexpr int kCount = 2000;
  double relay = 0, directTime = 0;
  timeRoundTrips(io, relayed, 100);  // warm up
  timeRoundTrips(io, direct, 100);
  for (auto _ : state) {
    relay += timeRoundTrips(io, relayed, kCount);
    directTime += timeRoundTrips(io, direct, kCount);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["relay_us"] = relay / n * 1e6;
  state.counters["direct_us"] = directTime / n * 1e6;
  state.counters["relay_over_direct"] = relay / directTime;
}
BENCHMARK(relay_latency)->Unit(benchmark::kMillisecond)->Iterations(3);

void relay_load(benchmark::State& state) {
  constexpr int kAccounts = 10, kPerAccount = 20;  // 200 sessions; tickets are limited per account
  constexpr int kMessages = 64;                     // 4 MiB each way
  Cloud cloud(kAccounts);
  asio::io_context io;
  std::vector<Pair> pairs;
  std::vector<std::unique_ptr<WebSocket>> controls;
  for (int a = 0; a < kAccounts; ++a) {
    // Each account's host and clients from an address of their own: the service allows 256
    // connections per address.
    const ApiClient api{cloud.port(), "127.0.2." + std::to_string(a + 1)};
    const auto host = api.addHost(cloud.token(a));
    controls.push_back(drive(io, dial(cloud.port(), "/v2/host", asHost(host.relayToken, "", api.from))));
    for (auto& pair :
         drive(io, openSessions(api, cloud.token(a), host, *controls.back(), kPerAccount, ""))) {
      pairs.push_back(std::move(pair));
    }
  }
  std::vector<double> times;
  std::size_t lost = 0;
  double total = 0;
  for (auto _ : state) {
    times.assign(pairs.size(), 0);
    const auto start = Clock::now();
    int done = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto session = [](Pair& p, double& seconds, std::size_t& missing, Clock::time_point t0,
                        int& finished) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        const std::size_t each = static_cast<std::size_t>(kMessages) * kMessage;
        std::size_t got = 0;
        co_await (receiveInto(*p.host, each, got) && receiveInto(*p.client, each, got) &&
                  sendMessages(*p.client, kMessages) && sendMessages(*p.host, kMessages));
        missing += 2 * each - got;
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        ++finished;
      };
      asio::co_spawn(io, session(pairs[i], times[i], lost, start, done), asio::detached);
    }
    io.restart();
    while (done < static_cast<int>(pairs.size())) io.run_one();
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  state.counters["sessions"] = static_cast<double>(pairs.size());
  state.counters["bytes_lost"] = static_cast<double>(lost);
  state.counters["peak_MB"] = cloud.peakMegabytes();
  state.counters["median_s"] = median;
  state.counters["slowest_s"] = times.back();
  state.counters["slowest_over_median"] = times.back() / median;
  state.counters["total_MBps"] = static_cast<double>(state.iterations()) * pairs.size() * 2 *
                                 kMessages * kMessage / 1e6 / total;
}
BENCHMARK(relay_load)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace nimbrel::bench
