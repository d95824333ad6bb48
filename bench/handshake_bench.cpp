// What forward secrecy costs a session's start: handshake version 2 (Noise NNpsk0, an X25519
// exchange) beside version 1 (HMAC proofs over two nonces).
//
//   handshake_cpu/V        both ends of one handshake in memory, to the channel's keys
//   handshake_loopback/V   200 connections to a host on loopback: connect, upgrade, handshake;
//                          p50 and p95 in ms, and the CPU both ends spent per handshake

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "client/client_connection.hpp"
#include "session/crypto.hpp"
#include "session/host_harness.hpp"
#include "session/noise.hpp"
#include "session/secure_channel.hpp"

namespace nimbrel {
namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void handshake_cpu(benchmark::State& state) {
  const Bytes key = randomBytes(32);
  const std::string prologue = version2Prologue("0123456789abcdef");
  for (auto _ : state) {
    if (state.range(0) == 1) {
      const Bytes cn = randomBytes(16), sn = randomBytes(16);
      benchmark::DoNotOptimize(proof(key, "client", cn, sn));
      benchmark::DoNotOptimize(proof(key, "server", cn, sn));
      SecureChannel host(key, cn, sn, SecureChannel::Role::host);
      SecureChannel client(key, cn, sn, SecureChannel::Role::client);
      benchmark::DoNotOptimize(&host);
      benchmark::DoNotOptimize(&client);
    } else {
      NoiseHandshake client(NoiseHandshake::Role::initiator, key, asBytes(prologue));
      NoiseHandshake host(NoiseHandshake::Role::responder, key, asBytes(prologue));
      host.readMessage(client.writeMessage(asBytes(R"({"name":"phone","caps":["patch"]})")));
      client.readMessage(host.writeMessage(asBytes("{}")));
      const auto mine = client.split();
      const auto theirs = host.split();
      SecureChannel clientChannel({mine.initiatorToResponder, mine.responderToInitiator});
      SecureChannel hostChannel({theirs.responderToInitiator, theirs.initiatorToResponder});
      benchmark::DoNotOptimize(&clientChannel);
      benchmark::DoNotOptimize(&hostChannel);
    }
  }
}
BENCHMARK(handshake_cpu)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void handshake_loopback(benchmark::State& state) {
  constexpr int kHandshakes = 200;
  HandshakeSettings settings;
  test::HostHarness host(settings);
  PairingTarget target;
  target.addresses = {"127.0.0.1"};
  target.port = host.port();
  target.key = host.key();
  target.hostID = test::HostHarness::kHostID;
  target.handshake = static_cast<int>(state.range(0));
  test::IoRunner client;
  std::vector<double> ms;
  double cpu = 0;
  for (auto _ : state) {
    const double cpuBefore = cpuSeconds();
    for (int i = 0; i < kHandshakes; ++i) {
      const double start = uptimeSeconds();
      auto connection =
          client.run(ClientConnection::connect(client.executor(), target, "bench", {"patch"}));
      ms.push_back((uptimeSeconds() - start) * 1000);
      connection->close();
      host.nextResult();  // the host's side is done too
    }
    cpu += cpuSeconds() - cpuBefore;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["cpu_us_per_handshake"] = cpu / double(ms.size()) * 1e6;
}
BENCHMARK(handshake_loopback)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
