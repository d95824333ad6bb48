#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "cloud_server/cloud_api.hpp"
#include "cloud_server/limits.hpp"
#include "cloud_server/metrics.hpp"
#include "cloud_server/relay.hpp"
#include "cloud_server/upgrade_throttle.hpp"

namespace boost::asio::ssl {
class context;
}

namespace nimbrel::cloud {

// The relay WebSockets and requests being answered, which a stop waits for. On the strand.
class LiveWork {
 public:
  // Counts one piece of work as live for as long as it lives.
  class Hold {
   public:
    explicit Hold(LiveWork& work) : work_(&work) { ++work.live_; }
    Hold(Hold&& other) noexcept : work_(std::exchange(other.work_, nullptr)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (work_) work_->ended();
    }

   private:
    LiveWork* work_;
  };

  [[nodiscard]] Hold hold() { return Hold(*this); }
  bool stopping() const { return stopping_; }

  // From now on the service is stopping. True when nothing is live; otherwise `idle` runs once
  // the last live work has ended.
  bool stop(std::function<void()> idle) {
    stopping_ = true;
    idle_ = std::move(idle);
    return live_ == 0;
  }

 private:
  void ended() {
    if (--live_ == 0 && stopping_ && idle_) std::exchange(idle_, nullptr)();
  }

  int live_ = 0;
  bool stopping_ = false;
  std::function<void()> idle_;
};

// What the service's connections share. Connections hold it (and so the server) for as long as
// they run. Everything but the worker and the API is used on the strand.
struct ServiceContext {
  ServiceContext(asio::any_io_executor executor, const Limits& serviceLimits,
                 std::shared_ptr<asio::ssl::context> tlsContext, std::function<double()> clock)
      : strand(std::move(executor)),
        limits(serviceLimits),
        tls(std::move(tlsContext)),
        now(std::move(clock)),
        relay(strand, limits),
        upgrades(limits) {}

  const asio::any_io_executor strand;
  const Limits limits;
  // TLS when set. Replaced on the strand when the certificate is reloaded; each connection
  // keeps the one it started with.
  std::shared_ptr<asio::ssl::context> tls;
  const std::function<double()> now;              // seconds since the epoch
  // Every store call runs here, so that a disk sync never holds up the network.
  asio::thread_pool worker{1};
  // Made once, when the server starts (its relay URLs name the port it got); on the worker only.
  std::unique_ptr<CloudApi> api;
  Relay relay;
  UpgradeThrottle upgrades;
  LiveWork live;
  ServiceMetrics metrics;  // thread-safe
};

}  // namespace nimbrel::cloud
