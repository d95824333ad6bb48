#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloud_server/limits.hpp"
#include "cloud_server/relay.hpp"
#include "cloud_server/store.hpp"

namespace boost::asio::ssl {
class context;
}

namespace nimbrel::cloud {

class Listener;
class PostgresListener;
struct ServiceContext;

// The service: one HTTP(S) listener for the API and the relay's WebSockets. Network work runs
// on a strand of the given executor; every store call runs on a worker thread of the server's
// own, so that a disk sync never holds up the network.
//
// Open connections are capped per address and in all; relay upgrades that keep failing are
// refused for a while, per address and in all (Limits).
class CloudServer : public std::enable_shared_from_this<CloudServer> {
  struct Private {};

 public:
  struct Options {
    std::string listen = "127.0.0.1:0";  // ADDRESS:PORT, "[::1]:0" for IPv6
    std::string publicUrl;               // how clients reach the service, if not as listened
    std::shared_ptr<boost::asio::ssl::context> tls;  // TLS when set
    Limits limits;
    std::function<double()> now;  // seconds since the epoch; the system clock when empty
    std::string instanceId;       // this instance's name among several
    // The PostgreSQL store's URL when instances share it: they then note which hosts they hold
    // and hear each other. Empty for a service alone.
    std::string clusterStore;
    // Connections come through a load balancer that names each client in a PROXY protocol
    // line, so that limits per address count clients, not the balancer.
    bool proxyProtocol = false;
  };

  static std::shared_ptr<CloudServer> create(boost::asio::any_io_executor executor,
                                             std::unique_ptr<Store> store, Options options);
  CloudServer(Private, boost::asio::any_io_executor executor, std::unique_ptr<Store> store,
              Options options);
  ~CloudServer();

  // Binds and starts serving. Throws std::runtime_error with the reason when it cannot listen.
  void start();

  // Stops listening, closes every WebSocket with 1001 and calls `done` (on the strand) once
  // they and the requests being answered have finished, or after the close time-out.
  void stop(std::function<void()> done);
  // New connections use `tls` from now on; open ones keep theirs.
  void replaceTls(std::shared_ptr<boost::asio::ssl::context> tls);

  std::uint16_t port() const { return port_.load(); }
  RelayStats relayStats() const;

 private:
  // The context, sharing ownership with the server: connections keep both while they run.
  std::shared_ptr<ServiceContext> service();
  // What the housekeeping found for the network side to act on.
  struct Chores {
    std::vector<std::string> removed;        // hosts removed elsewhere: cut off (4410)
    std::vector<std::string> heldElsewhere;  // hosts another instance now holds (4409)
  };
  asio::awaitable<void> housekeeping();
  Chores choresOnWorker(const std::vector<std::string>& connected,
                        const std::vector<SharedSession>& sessions, double now);
  bool clustered() const { return !options_.clusterStore.empty(); }
  void finishStop();

  std::unique_ptr<Store> store_;
  Options options_;
  std::unique_ptr<ServiceContext> context_;
  std::shared_ptr<Listener> listener_;
  std::atomic<std::uint16_t> port_{0};
  std::function<void()> onStopped_;
  asio::steady_timer housekeepingTimer_;
  asio::steady_timer stopTimer_;
  std::int64_t externalChanges_ = -1;  // on the worker
  double lastPurge_ = 0;               // on the worker
  double lastPresence_ = 0;            // on the worker
  // Last, so that it stops before anything it posts to goes.
  std::unique_ptr<PostgresListener> clusterListener_;
};

}  // namespace nimbrel::cloud
