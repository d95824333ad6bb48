#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud_server/admissions.hpp"
#include "cloud_server/cloud_api.hpp"

namespace nimbrel::cloud {

namespace asio = boost::asio;

struct ServiceContext;

// The service's TCP listener. Each accepted connection is counted against the caps
// (Admissions) and served; beyond them it gets a "busy" answer while few are being refused, and
// is simply closed when many are. On the strand.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds to `endpoint` and listens; throws std::runtime_error with the reason, naming the
  // address as it was given (`listen`).
  // With `proxyProtocol`, every connection starts with a PROXY protocol line naming the client
  // (proxy_header.hpp): only a load balancer can reach such a listener.
  Listener(const ServiceContext& service, const asio::ip::tcp::endpoint& endpoint,
           const std::string& listen, bool proxyProtocol);

  std::uint16_t port() const { return port_; }

  // Accepts connections until close(); the loop holds `service` while it runs.
  void start(std::shared_ptr<ServiceContext> service);
  void close();

 private:
  asio::awaitable<void> acceptLoop(std::shared_ptr<ServiceContext> service);
  // The client's address from the connection's PROXY line, then take().
  static asio::awaitable<void> readProxyHeader(std::shared_ptr<Listener> self,
                                               std::shared_ptr<ServiceContext> service,
                                               asio::ip::tcp::socket socket);
  void take(const std::shared_ptr<ServiceContext>& service, asio::ip::tcp::socket socket,
            const std::string& peer);
  static asio::awaitable<void> refuse(std::shared_ptr<Listener> self,
                                      std::shared_ptr<ServiceContext> service,
                                      asio::ip::tcp::socket socket, ApiResponse answer);

  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Admissions> admissions_;
  int refusing_ = 0;  // over-cap connections being answered
  bool proxyProtocol_ = false;
};

}  // namespace nimbrel::cloud
