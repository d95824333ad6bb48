/*
 * Serves the relay's accepted WebSocket connections over a plain or TLS stream, through
 * LenientTextStream. The stream is built and upgraded in accept(); read() and write() are awaited
 * by the caller, while sendText() queues text for a single writer coroutine and close() starts a
 * closing handshake guarded by a watchdog that cuts the TCP socket. Coroutines hold a shared_ptr
 * to the socket, so it lives until they end; the admission handle it owns keeps the connection
 * counted as open for as long as the object exists.
 */
#include "cloud_server/beast_relay_socket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "async/task_completion.hpp"
#include "async/timeout.hpp"
#include "net/lenient_text_stream.hpp"

namespace nimbrel::cloud {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

template <typename Stream>
class BeastRelaySocket final : public RelaySocket,
                               public std::enable_shared_from_this<BeastRelaySocket<Stream>> {
  using std::enable_shared_from_this<BeastRelaySocket<Stream>>::shared_from_this;
  using std::enable_shared_from_this<BeastRelaySocket<Stream>>::weak_from_this;

 public:
  BeastRelaySocket(Stream stream, RelaySocketOptions options)
      : ws_(false, std::move(stream)),
        peer_(std::move(options.peer)),
        closeTimeout_(options.closeTimeout),
        admission_(std::move(options.admission)) {
    ws_.read_message_max(options.maxMessage);
    ws_.auto_fragment(false);
    // The lowest layer's own deadline is switched off so that only the WebSocket timeouts set
    // below govern the connection.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = timeoutDuration(options.closeTimeout);
    timeouts.idle_timeout = timeoutDuration(options.idleTimeout);
    timeouts.keep_alive_pings = true;  // a ping at half the idle time; no answer: dropped
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, "nimbrel-cloud");
    }));
  }

  asio::awaitable<bool> accept(const HttpRequest& request) {
    error_code error;
    co_await ws_.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
  }

  asio::awaitable<Received> read(beast::flat_buffer& into) override {
    error_code error;
    co_await ws_.async_read(into, asio::redirect_error(asio::use_awaitable, error));
    Received received;
    // A close frame from the peer gives its code and reason; any other error ends the connection
    // with code 0 and the error's text.
    if (error == websocket::error::closed) {
      const auto& reason = ws_.reason();
      received.end = ConnectionEnd{static_cast<std::uint16_t>(reason.code),
                                   std::string(reason.reason.data(), reason.reason.size())};
    } else if (error) {
      received.end = ConnectionEnd{0, error.message()};
    } else {
      // The lenient layer hands text frames up as binary, so whether the message was text is asked
      // of its scanner.
      received.text = ws_.next_layer().scanner().takeMessageWasText();
    }
    co_return received;
  }

  asio::awaitable<bool> write(asio::const_buffer data, bool text) override {
    ws_.text(text);
    error_code error;
    co_await ws_.async_write(data, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
  }

  void sendText(std::string text) override {
    if (closing_) return;
    queue_.push_back(std::move(text));
    // Beast allows one write in flight, so a second writer is started only when none is running; a
    // queued text is otherwise sent by the one already draining.
    if (writing_) return;
    writing_ = true;
    spawnLogged(ws_.get_executor(), writeQueue(shared_from_this()), "relay send to " + peer_);
  }

  void close(std::uint16_t code, std::string reason) override {
    if (closing_) return;
    closing_ = true;
    // A close frame carries at most 125 bytes, two of them the code, so the reason is cut to fit.
    if (reason.size() > 120) reason.resize(120);
    spawnLogged(ws_.get_executor(), closeTask(shared_from_this(), code, std::move(reason)),
                "relay close of " + peer_);
  }

  const std::string& peer() const override { return peer_; }

 private:
  static asio::awaitable<void> writeQueue(std::shared_ptr<BeastRelaySocket> self) {
    // Texts go out in the order queued; the loop stops at the first failed write or once close()
    // has begun.
    while (!self->queue_.empty() && !self->closing_) {
      const std::string text = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->ws_.text(true);
      error_code error;
      co_await self->ws_.async_write(asio::buffer(text),
                                     asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
    }
    // Texts left after a failure are dropped, and clearing writing_ lets the next sendText start a
    // fresh writer.
    self->queue_.clear();
    self->writing_ = false;
  }

  static asio::awaitable<void> closeTask(std::shared_ptr<BeastRelaySocket> self, std::uint16_t code,
                                         std::string reason) {
    // A peer that reads nothing can hold a pending write, and so the close frame, forever.
    asio::steady_timer watchdog(self->ws_.get_executor(), timeoutDuration(self->closeTimeout_));
    // The handler holds only a weak pointer, so a pending timer does not keep the socket alive.
    watchdog.async_wait([weak = self->weak_from_this()](error_code error) {
      if (error) return;
      if (auto socket = weak.lock()) socket->cut();
    });
    error_code error;
    co_await self->ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), reason),
        asio::redirect_error(asio::use_awaitable, error));
    watchdog.cancel();
    // The TCP socket is closed whether the handshake succeeded or not.
    self->cut();
  }

  void cut() {
    error_code ignored;
    socketOf(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    socketOf(ws_).close(ignored);
  }

  websocket::stream<LenientTextStream<Stream>> ws_;
  std::string peer_;
  double closeTimeout_;
  std::shared_ptr<void> admission_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closing_ = false;
};

template <typename Stream>
asio::awaitable<std::shared_ptr<RelaySocket>> accept(Stream stream, const HttpRequest& request,
                                                     RelaySocketOptions options) {
  auto socket = std::make_shared<BeastRelaySocket<Stream>>(std::move(stream), std::move(options));
  // On a failed upgrade the socket is dropped here, and with it the admission it holds.
  if (!co_await socket->accept(request)) co_return nullptr;
  co_return socket;
}

}  // namespace

asio::awaitable<std::shared_ptr<RelaySocket>> acceptRelaySocket(PlainStream stream,
                                                                const HttpRequest& request,
                                                                RelaySocketOptions options) {
  return accept(std::move(stream), request, std::move(options));
}

asio::awaitable<std::shared_ptr<RelaySocket>> acceptRelaySocket(TlsStream stream,
                                                                const HttpRequest& request,
                                                                RelaySocketOptions options) {
  return accept(std::move(stream), request, std::move(options));
}

}  // namespace nimbrel::cloud
