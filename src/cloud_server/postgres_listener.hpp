#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace nimbrel::cloud {

// Hears what the other instances of one PostgreSQL store publish (Store::publish): a thread of
// its own holds a connection that LISTENs and hands each message to `onMessage` (on that
// thread). A lost connection is made again, a second, then up to ten seconds apart; the
// outage is logged once. Stops, joining its thread, when it goes.
class PostgresListener {
 public:
  PostgresListener(std::string url, std::string channel,
                   std::function<void(const std::string&)> onMessage);
  ~PostgresListener();
  PostgresListener(const PostgresListener&) = delete;
  PostgresListener& operator=(const PostgresListener&) = delete;

  // True once the first LISTEN is in place (for tests and the start line).
  bool listening() const { return listening_.load(); }

 private:
  void run();

  std::string url_;
  std::string channel_;
  std::function<void(const std::string&)> onMessage_;
  int wake_ = -1;  // an eventfd that ends the wait when the listener goes
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  std::thread thread_;
};

}  // namespace nimbrel::cloud
