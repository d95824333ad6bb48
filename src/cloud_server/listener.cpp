/*
 * Accepts TCP connections on the service's strand and decides, for each one, whether it is served
 * or refused. acceptLoop accepts into the strand and either passes the socket to readProxyHeader,
 * which learns the client's address from a PROXY line, or goes straight to take(). take() sets the
 * socket options and asks Admissions whether the address and the total are under their caps. An
 * admitted connection goes to serveConnection, holding its admission; any other gets a refusal
 * coroutine. refusing_ counts refusals in flight, and refuse() lowers it when its coroutine ends,
 * so take() can keep the answered refusals to maxRefusals.
 */
#include "cloud_server/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/task_completion.hpp"
#include "async/timeout.hpp"
#include "cloud_server/event_log.hpp"
#include "cloud_server/http_connection.hpp"
#include "cloud_server/proxy_header.hpp"
#include "cloud_server/request.hpp"
#include "cloud_server/service_context.hpp"

namespace nimbrel::cloud {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

std::string peerText(const tcp::socket& socket) {
  error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  if (error) return "?";
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace

// Each setup step runs only if the one before it succeeded, so the error thrown is the first
// failure. reuse_address lets a restarted service bind again while old connections linger. port_
// is read back from the bound socket, so an endpoint with port 0 reports the port the system
// chose.
Listener::Listener(const ServiceContext& service, const tcp::endpoint& endpoint,
                   const std::string& listen, bool proxyProtocol)
    : acceptor_(service.strand),
      admissions_(std::make_shared<Admissions>(service.limits.maxConnectionsPerAddress,
                                               service.limits.maxConnections)) {
  error_code error;
  acceptor_.open(endpoint.protocol(), error);
  if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw std::runtime_error("cannot listen on " + listen + ": " + error.message());
  port_ = acceptor_.local_endpoint().port();
  proxyProtocol_ = proxyProtocol;
}

void Listener::start(std::shared_ptr<ServiceContext> service) {
  // The strand is copied out first because the order in which arguments are evaluated is
  // unspecified: acceptLoop(std::move(service)) might run before service->strand was read.
  const auto strand = service->strand;
  spawnLogged(strand, acceptLoop(std::move(service)), "the listener");
}

void Listener::close() {
  error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> Listener::acceptLoop(std::shared_ptr<ServiceContext> service) {
  // Holds the Listener for as long as the loop runs. The same pointer is handed to each
  // readProxyHeader coroutine, which may outlive an accept.
  auto self = shared_from_this();
  bool errorLogged = false;
  for (;;) {
    // Every connection shares the service's strand: the relay's sessions span two connections,
    // and one core passes their messages comfortably.
    auto [error, socket] =
        co_await acceptor_.async_accept(service->strand, asio::as_tuple(asio::use_awaitable));
    // close() and stopping both end the pending accept, usually with an error. The loop checks for
    // them first and returns quietly, so neither is reported as an accept failure.
    if (service->live.stopping() || !acceptor_.is_open()) co_return;
    if (error) {
      // Out of descriptors and the like: say so once, pause briefly, keep serving.
      if (!errorLogged) logEvent(LogLevel::warning, "cannot accept a connection: " + error.message());
      errorLogged = true;
      // Without this pause a persistent error such as running out of descriptors would spin the
      // loop on the strand. The flag is cleared after the next success, so a later spell of
      // failures is logged again.
      asio::steady_timer pause(service->strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    errorLogged = false;
    if (proxyProtocol_) {
      // The PROXY line is read in a coroutine of its own, so a slow or silent sender never stalls
      // the accepting of others.
      spawnLogged(service->strand, readProxyHeader(self, service, std::move(socket)),
                  "a connection's PROXY line");
    } else {
      const std::string peer = peerText(socket);
      take(service, std::move(socket), peer);
    }
  }
}

asio::awaitable<void> Listener::readProxyHeader(std::shared_ptr<Listener> self,
                                                std::shared_ptr<ServiceContext> service,
                                                tcp::socket socket) {
  // One deadline covers the whole line. Trickling it in byte by byte cannot stretch the wait past
  // requestTimeout.
  asio::steady_timer deadline(service->strand, timeoutDuration(service->limits.requestTimeout));
  std::string line;  // what has been read of the line so far
  char buffer[kProxyHeaderMax];
  for (;;) {
    // Wakes either when the socket is readable or when the deadline fires. Index 0 is the socket;
    // in the other case peeked stays 0 and the loop ends.
    const auto woke = co_await (socket.async_wait(tcp::socket::wait_read,
                                                  asio::as_tuple(asio::use_awaitable)) ||
                                deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    error_code error;
    // Looked at, not taken: what follows the line belongs to the request.
    const std::size_t peeked =
        woke.index() == 0 ? socket.receive(asio::buffer(buffer, kProxyHeaderMax - line.size()),
                                           tcp::socket::message_peek, error)
                          : 0;
    if (peeked == 0 || error) break;  // the time-out, or the peer gone
    const ProxyHeader header = parseProxyHeader(line + std::string(buffer, peeked));
    if (header.state == ProxyHeader::State::malformed) {
      logEvent("closed a connection from " + peerText(socket) + ": no PROXY protocol line");
      break;
    }
    // Incomplete, everything seen is the line's; complete, the line's rest is taken.
    const std::size_t consumed = header.state == ProxyHeader::State::complete
                                     ? header.length - line.size()
                                     : peeked;
    socket.receive(asio::buffer(buffer, consumed), 0, error);
    if (error) break;
    line.append(buffer, consumed);
    if (header.state == ProxyHeader::State::complete) {
      // When the line names no source, the connection's own address (the load balancer's) is used.
      const std::string peer = header.source.empty() ? peerText(socket) : header.source;
      self->take(service, std::move(socket), peer);
      co_return;
    }
  }
  // Reached on time-out, peer close, read error or a malformed line. The connection is dropped
  // without an answer.
  error_code ignored;
  socket.close(ignored);
}

void Listener::take(const std::shared_ptr<ServiceContext>& service, tcp::socket socket,
                    const std::string& peer) {
  error_code ignored;
  // no_delay sends small API answers and relayed messages at once. keep_alive lets the system
  // notice peers that vanished without closing.
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const std::string key = addressKey(peer);
  // Caps are counted per addressKey, not per exact address, so the clients of one address group
  // share one cap.
  const auto verdict = admissions_->admit(key);
  if (verdict == Admissions::Verdict::admitted) {
    spawnLogged(service->strand,
                serveConnection(service, std::move(socket), peer, admissions_->hold(key)),
                "connection from " + peer);
    return;
  }
  // Beyond a cap: a clear answer while few are being refused, else simply closed.
  if (refusing_ >= service->limits.maxRefusals) {
    socket.close(ignored);
    return;
  }
  ++refusing_;
  // The per-address cap gets 429 and the total cap 503. Both carry refusalRetryAfter.
  ApiResponse answer =
      verdict == Admissions::Verdict::addressFull
          ? apiError(429, "too_many_connections",
                     "Too many open connections from your address; try again later")
          : apiError(503, "busy", "The service has too many open connections; try again later");
  answer.retryAfter = service->limits.refusalRetryAfter;
  spawnLogged(service->strand,
              refuse(shared_from_this(), service, std::move(socket), std::move(answer)),
              "the refusal of " + peer);
}

asio::awaitable<void> Listener::refuse(std::shared_ptr<Listener> self,
                                       std::shared_ptr<ServiceContext> service, tcp::socket socket,
                                       ApiResponse answer) {
  // As a local of the coroutine frame, Done lowers refusing_ however refuseConnection ends:
  // normally, by exception or by the frame being destroyed. self keeps the counter it refers to
  // alive.
  struct Done {
    int& refusing;
    ~Done() { --refusing; }
  } done{self->refusing_};
  co_await refuseConnection(std::move(service), std::move(socket), std::move(answer));
}

}  // namespace nimbrel::cloud
