/*
 * Runs the direct TCP listener: it binds on every interface, can advertise itself over DNS-SD, and
 * accepts connections. For each connection it reads HTTP requests: a WebSocket upgrade goes to the
 * connection handler, a browser-client file request is served, and anything else gets 426 or 403.
 * start and stop post to strand_, which owns listener_, advertisement_ and localPort_. The allowed
 * origins and the state handler are guarded by stateLock_. Each accepted socket gets its own
 * strand and an admission ticket, and an eviction closes it. acceptLoop keeps only a weak pointer
 * to the server between accepts.
 */
#include "net/direct_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <stdexcept>
#include <tuple>

#include "async/async_event.hpp"
#include "async/task_completion.hpp"
#include "base/log.hpp"
#include "net/accepted_transport.hpp"
#include "net/admission_gate.hpp"
#include "net/dnssd.hpp"
#include "net/origin_check.hpp"
#include "net/service_name.hpp"
#include "net/web_files.hpp"

namespace nimbrel {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Shared by listener_ and acceptLoop, so the loop still holds a valid acceptor after stopOnStrand
// resets listener_ and can see that it is closed.
struct DirectServer::Listener {
  // The acceptor is bound to strand_, so accept completions run there.
  explicit Listener(const asio::any_io_executor& strand) : acceptor(strand) {}
  tcp::acceptor acceptor;
};

namespace {

// Binds to every interface: IPv6 with IPv4 mapped in where the system has IPv6, else IPv4.
error_code listenOn(tcp::acceptor& acceptor, std::uint16_t port) {
  error_code error;
  // IPv6 first; where open fails with address_family_not_supported, the loop goes on to IPv4.
  for (const tcp protocol : {tcp::v6(), tcp::v4()}) {
    // Clears the previous protocol's failure so it cannot decide this attempt.
    error = {};
    // Closes the previous attempt's socket before reopening; the close error is ignored.
    acceptor.close(error);
    acceptor.open(protocol, error);
    if (error) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    // With v6_only off, one IPv6 socket also accepts IPv4 peers as mapped addresses.
    if (protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), error);
    acceptor.bind(tcp::endpoint(protocol, port), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) return {};
    // Only a missing IPv6 stack is a reason to try IPv4; "address in use" is not.
    if (error != asio::error::address_family_not_supported &&
        error != boost::system::errc::address_not_available) {
      // Keeps this error and does not try IPv4.
      break;
    }
  }
  // After any failure the acceptor is closed, not left half set up, and the last error is
  // returned.
  acceptor.close();
  return error;
}

// Answers a plain GET or HEAD for one of the browser client's files; false for any other
// request. The browser link carries the pairing key in its fragment, which browsers never send,
// so no key ever reaches this request line.
asio::awaitable<bool> serveWebFile(beast::tcp_stream& stream, const UpgradeRequest& request,
                                   bool& keepAlive) {
  const bool head = request.method() == http::verb::head;
  if (request.method() != http::verb::get && !head) co_return false;
  // No such file: the caller answers 426.
  const auto file = webFile(request.target());
  if (!file) co_return false;
  http::response<http::span_body<const char>> answer;
  answer.version(request.version());
  answer.keep_alive(request.keep_alive());
  for (const auto& [name, value] : webFileHeaders(*file)) answer.set(name, value);
  const auto match = request.find(http::field::if_none_match);
  // An exact string match with the ETag; a list of tags or a weak tag gets a full 200.
  const bool unchanged = match != request.end() && match->value() == file->etag;
  answer.result(unchanged ? http::status::not_modified : http::status::ok);
  answer.body() = {file->body.data(), file->body.size()};
  // The full length is declared even for HEAD and 304, where only the header is written.
  answer.content_length(file->body.size());
  stream.expires_after(std::chrono::seconds(30));
  http::response_serializer<http::span_body<const char>> writer(answer);
  error_code error;
  if (head || unchanged) {
    std::tie(error, std::ignore) =
        co_await http::async_write_header(stream, writer, asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(error, std::ignore) =
        co_await http::async_write(stream, writer, asio::as_tuple(asio::use_awaitable));
  }
  // A failed write ends keep-alive, so the caller closes the connection.
  keepAlive = !error && request.keep_alive();
  co_return true;
}

// A short plain-text answer after which the connection closes: 426 for a request that is not
// an upgrade, 403 for an upgrade from a web page that may not connect.
asio::awaitable<void> answerAndClose(beast::tcp_stream& stream, const UpgradeRequest& request,
                                     http::status status, std::string text) {
  http::response<http::string_body> answer{status, request.version()};
  // A 426 has to name the protocol to upgrade to.
  if (status == http::status::upgrade_required) answer.set(http::field::upgrade, "websocket");
  answer.set(http::field::connection, "close");
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.body() = std::move(text);
  answer.prepare_payload();
  // Write errors are ignored because the caller closes the connection either way.
  stream.expires_after(std::chrono::seconds(5));
  co_await http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
}

// Reads HTTP requests; hands a WebSocket upgrade on, serves the browser client's files, and
// answers anything else with 426. `ticket` is the connection's place among those that have not
// authenticated: pushed out, the connection is closed.
asio::awaitable<void> readUpgrade(tcp::socket socket, double timeout,
                                  std::weak_ptr<DirectServer> server,
                                  std::shared_ptr<AdmissionGate::Ticket> ticket,
                                  std::vector<std::string> allowedOrigins,
                                  std::function<void(std::shared_ptr<WebSocketTransport>)> hand) {
  error_code error;
  const auto peer = socket.remote_endpoint(error);
  // "direct:" is seven characters long, so label.substr(7) later yields the bare address.
  const std::string label = "direct:" + (error ? std::string("?") : addressText(peer.address()));

  // The stream is held by shared_ptr so that the eviction callback can keep a weak reference; once
  // the coroutine ends, eviction finds nothing to close.
  auto owned = std::make_shared<beast::tcp_stream>(std::move(socket));
  beast::tcp_stream& stream = *owned;
  ticket->onEvict([weak = std::weak_ptr(owned), executor = stream.get_executor()] {
    // Posted so that the close runs on the connection's strand, not on the thread that evicts.
    asio::post(executor, [weak] {
      if (auto open = weak.lock()) open->close();
    });
  });
  // The buffer outlives each parser, so bytes that arrive after one request stay for the next.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Over 16 KiB of header or body gives a read error, and the connection closes.
    parser.header_limit(16 * 1024);
    parser.body_limit(16 * 1024);
    // With keep-alive, the idle time before the next request counts against this deadline.
    stream.expires_after(timeoutDuration(timeout));
    auto [readError, bytes] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (readError) co_return;  // silent peer, garbage or a dropped connection: just close it
    // Clears the deadline before the stream is handed on or a file is written.
    stream.expires_never();

    UpgradeRequest request = parser.release();
    if (beast::websocket::is_upgrade(request)) {
      // With the server gone, the upgrade is dropped without an answer.
      if (server.expired()) co_return;
      const auto origin = request.find(http::field::origin);
      const bool hasOrigin = origin != request.end();
      // A missing Origin is passed as an empty view with hasOrigin false, so originAllowed can
      // tell it apart from an empty one.
      if (!originAllowed(hasOrigin ? std::string_view(origin->value()) : std::string_view(),
                         hasOrigin, request[http::field::host], allowedOrigins)) {
        // The page's name is the stranger's text: no more of it than a line needs.
        logLine(LogLevel::warning, "refused a connection from " + label.substr(7) + ": the page " +
                std::string(origin->value().substr(0, 200)) + " may not connect");
        co_await answerAndClose(stream, request, http::status::forbidden,
                                "This page may not connect to this computer.\n");
        break;
      }
      // release_socket empties the stream, so the earlier eviction callback then has nothing left
      // to close.
      auto transport = acceptedTransport(stream.release_socket(), std::move(request), label);
      // From here on, eviction closes the transport only while it is still unauthenticated.
      ticket->onEvict([weak = std::weak_ptr(transport)] {
        if (auto waiting = weak.lock()) waiting->closeUnlessAuthenticated();
      });
      // The transport keeps the ticket, and with it the connection's place, until authentication.
      transport->holdUntilAuthenticated(std::move(ticket));
      hand(std::move(transport));
      co_return;
    }
    bool keepAlive = false;
    if (co_await serveWebFile(stream, request, keepAlive)) {
      // The next request is read on the same stream and buffer.
      if (keepAlive) continue;
      break;
    }
    co_await answerAndClose(stream, request, http::status::upgrade_required,
                            "This is a Nimbrel host. Connect to it with a Nimbrel client.\n");
    break;
  }
  error_code ignored;
  // Reached only after a break; shutdown errors are ignored.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

std::shared_ptr<DirectServer> DirectServer::create(asio::any_io_executor executor,
                                                   ConnectionHandler onConnection,
                                                   AdmissionLimits limits) {
  // Private can only be named inside the class, so every server is made by make_shared, which
  // shared_from_this and weak_from_this rely on.
  return std::make_shared<DirectServer>(Private{}, std::move(executor), std::move(onConnection),
                                        limits);
}

// io_ is the plain executor that per-connection strands are made from; strand_ serializes the
// server's own state.
DirectServer::DirectServer(Private, asio::any_io_executor executor, ConnectionHandler onConnection,
                           AdmissionLimits limits)
    : io_(executor),
      strand_(asio::make_strand(executor)),
      onConnection_(std::move(onConnection)),
      gate_(AdmissionGate::create(limits)) {}

void DirectServer::setAllowedOrigins(std::vector<std::string> origins) {
  // Origins are copied at each accept, so a new list applies only to connections accepted after
  // this.
  std::lock_guard lock(stateLock_);
  allowedOrigins_ = std::move(origins);
}

std::size_t DirectServer::waitingConnections() const { return gate_->waiting(); }

DirectServer::~DirectServer() {
  if (listener_) {
    error_code ignored;
    // Closing is enough to end a running acceptLoop, which holds its own reference to the
    // listener.
    listener_->acceptor.close(ignored);
  }
}

void DirectServer::setStateHandler(StateHandler onStateChange) {
  std::lock_guard lock(stateLock_);
  onStateChange_ = std::move(onStateChange);
}

void DirectServer::reportState(const ListenerState& state) {
  StateHandler handler;
  {
    std::lock_guard lock(stateLock_);
    // The handler is copied under the lock and called outside it, so it may call setStateHandler
    // without deadlocking.
    handler = onStateChange_;
  }
  if (handler) handler(state);
}

void DirectServer::start(std::int64_t port, const std::string& name, const std::string& hostID,
                         bool advertise, Started onStarted) {
  if (port < 0 || port > 65535) {
    // An out-of-range port, such as 70000, still stops the current listener on the strand, then
    // throws to the caller.
    asio::post(strand_, [self = shared_from_this()] { self->stopOnStrand(); });
    throw std::runtime_error("bad port " + std::to_string(port));
  }
  asio::post(strand_, [self = shared_from_this(), port = static_cast<std::uint16_t>(port), name,
                       hostID, advertise, onStarted = std::move(onStarted)] {
    self->startOnStrand(port, name, hostID, advertise, onStarted);
  });
}

void DirectServer::stop(std::function<void()> onStopped) {
  asio::post(strand_, [self = shared_from_this(), onStopped = std::move(onStopped)] {
    self->stopOnStrand();
    if (onStopped) onStopped();
  });
}

// localPort_ 0 marks the server as not listening.
void DirectServer::stopOnStrand() {
  advertisement_.reset();
  if (listener_) {
    error_code ignored;
    listener_->acceptor.close(ignored);
    listener_.reset();
  }
  localPort_ = 0;
}

void DirectServer::startOnStrand(std::uint16_t port, std::string name, std::string hostID,
                                 bool advertise, const Started& onStarted) {
  // A repeated start replaces the listener. With port 0 the system picks one, and localPort_ holds
  // the port actually bound.
  stopOnStrand();
  auto listener = std::make_shared<Listener>(strand_);
  if (const error_code error = listenOn(listener->acceptor, port)) {
    reportState(ListenerState::failed(error.message()));
    // On failure the callback gets port 0 and the error text.
    if (onStarted) onStarted(0, error.message());
    return;
  }
  listener_ = listener;
  error_code ignored;
  localPort_ = listener->acceptor.local_endpoint(ignored).port();
  if (advertise) {
    advertisement_ = DnsSdAdvertisement::publish(
        serviceInstanceName(name, hostID), kServiceType, localPort_,
        {{"id", hostID}, {"n", name}, {"os", "linux"}, {"v", "1"}});
  }
  reportState(ListenerState::listening());

  // The loop holds a weak pointer to the server and a strong one to this listener.
  spawnLogged(strand_, acceptLoop(weak_from_this(), listener), "the listener");
  // Called after the loop is spawned, with the bound port and no error.
  if (onStarted) onStarted(localPort_, {});
}

asio::awaitable<void> DirectServer::acceptLoop(std::weak_ptr<DirectServer> weak,
                                              std::shared_ptr<Listener> listener) {
  bool errorLogged = false;
  for (;;) {
    asio::any_io_executor io;
    // The strong pointer is held only for the steps of one iteration and released while waiting.
    if (auto server = weak.lock()) io = server->io_; else co_return;
    auto [error, accepted] = co_await listener->acceptor.async_accept(
        asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    auto server = weak.lock();
    // A stop closes the acceptor, so even a successful accept that completes afterwards ends the
    // loop and drops its socket.
    if (!server || !listener->acceptor.is_open()) co_return;
    if (error) {
      // Closing the acceptor aborts a pending accept.
      if (error == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: say so once, back off briefly, keep serving.
      if (!errorLogged) logLine(LogLevel::warning, "Couldn't accept a connection: " + error.message());
      errorLogged = true;
      asio::steady_timer pause(server->strand_, std::chrono::milliseconds(100));
      // Released before the pause so that the server can be destroyed during it; the timer keeps
      // its own copy of the strand.
      server.reset();
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Reset after a success, so the next failure is logged again.
    errorLogged = false;
    tcp::socket socket(std::move(accepted));
    tuneSocket(socket);
    error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    // A peer whose address cannot be read is admitted under "?".
    auto ticket = server->gate_->admit(peerError ? "?" : addressText(peer.address()));
    std::vector<std::string> origins;
    {
      std::lock_guard lock(server->stateLock_);
      origins = server->allowedOrigins_;
    }
    // If the server is gone when an upgrade completes, the transport is dropped.
    auto hand = [weak](std::shared_ptr<WebSocketTransport> transport) {
      auto owner = weak.lock();
      if (!owner) return;
      asio::post(owner->strand_, [owner, transport] {
        if (owner->onConnection_) owner->onConnection_(transport);
      });
    };
    // Read before the socket is moved into the coroutine.
    const auto executor = socket.get_executor();
    // Exceptions from the connection's coroutine are logged here and never reach the accept loop.
    asio::co_spawn(executor,
                   readUpgrade(std::move(socket), server->upgradeTimeout_.load(), weak,
                               std::move(ticket), std::move(origins), hand),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& what) {
                       logLine(LogLevel::warning, std::string("Dropped a connection: ") + what.what());
                     }
                   });
  }
}

}  // namespace nimbrel
