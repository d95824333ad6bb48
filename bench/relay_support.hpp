#pragma once

// What the relay benchmarks share: nimbrel-cloud's HTTP API spoken the way hosts and clients
// speak it, relay WebSockets dialled on loopback, and timings over a pair of them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::bench {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

constexpr std::size_t kMessage = 64 * 1024;

// The service's API at `port` of 127.0.0.1 (the service itself or a balancer in front of it),
// called from the loopback address `from` (each address has its own enrolment allowance).
struct ApiClient {
  std::uint16_t port = 0;
  std::string from = "127.0.0.1";

  boost::json::object call(const std::string& method, const std::string& target,
                           const std::string& body, const std::string& bearer) const;

  // A host enrolled, claimed into the account of `accountToken`, and holding a relay token.
  struct Host {
    std::string id;
    std::string relayToken;
  };
  Host addHost(const std::string& accountToken) const;
  std::string ticket(const std::string& accountToken, const std::string& hostId) const;
};

// Runs the io_context on this thread until `task` has completed.
template <typename T>
T drive(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  while (!result && !error) {
    if (io.stopped()) io.restart();  // an io_context out of work stops; this one goes on
    io.run_one();
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// A WebSocket to `target` at `port` of 127.0.0.1 from the loopback address `from`; `instance`,
// when not empty, goes in the routing header a balancer sends to that instance. (No default
// arguments: g++ 12 frees a coroutine's defaulted string arguments twice.)
struct DialOptions {
  std::string bearer;
  std::string instance;
  std::string from = "127.0.0.1";
};
boost::asio::awaitable<std::unique_ptr<WebSocket>> dial(std::uint16_t port, std::string target,
                                                       DialOptions options);
// A host's control connection, with its relay token.
inline DialOptions asHost(std::string relayToken, std::string instance = "",
                          std::string from = "127.0.0.1") {
  return DialOptions{std::move(relayToken), std::move(instance), std::move(from)};
}

// A relayed pair: the client's socket and the host's session socket.
struct Pair {
  std::unique_ptr<WebSocket> client;
  std::unique_ptr<WebSocket> host;
};

// Opens `count` relayed sessions for one host over its control connection, as a host does: a
// ticket, the client's socket (to `clientInstance` when given), the "incoming" announcement on
// the control connection, and the host's session socket routed to the instance it names; both
// sockets from `api.from`.
boost::asio::awaitable<std::vector<Pair>> openSessions(const ApiClient& api,
                                                       std::string accountToken,
                                                       ApiClient::Host host, WebSocket& control,
                                                       int count, std::string clientInstance);

// A direct pair: a Beast client and the socket a Beast server accepted.
boost::asio::awaitable<Pair> directPair();

// Seconds to pass `count` messages of kMessage bytes from the client end of `pair` to the host.
double timeTransfer(boost::asio::io_context& io, Pair& pair, int count);

// Mean seconds of a small message there and back (the host end echoes).
double timeRoundTrips(boost::asio::io_context& io, Pair& pair, int count);

boost::asio::awaitable<void> sendMessages(WebSocket& from, int count);
boost::asio::awaitable<std::size_t> receiveBytes(WebSocket& at, std::size_t total);

}  // namespace nimbrel::bench
