/*
 * Serves one accepted TCP connection, plain or TLS, as a series of HTTP requests.
 * HttpConnection::serve does the TLS handshake, then loops: it reads a request within header, body
 * and time limits and answers it. WebSocket upgrades to relay endpoints are checked and handed to
 * the relay, the browser client's files are written directly, and everything else runs through
 * CloudApi on the worker, whose answer may first cut off relay connections. The loop ends on a
 * failed read, a close or a hand-over; only a connection that was not handed over shuts down its
 * sending side. refuseConnection instead reads one request header and writes a single given
 * answer.
 */
#include "cloud_server/http_connection.hpp"

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>
#include <type_traits>

#include "async/await_on.hpp"
#include "async/timeout.hpp"
#include "cloud_server/beast_relay_socket.hpp"
#include "cloud_server/event_log.hpp"
#include "cloud_server/http_answers.hpp"
#include "cloud_server/relay_upgrade.hpp"
#include "cloud_server/request.hpp"
#include "cloud_server/service_context.hpp"
#include "cloud_server/streams.hpp"
#include "cloud_server/web_app.hpp"

namespace nimbrel::cloud {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Lets the shared code pick TLS-only steps with if constexpr.
template <typename Stream>
constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

// Errors land in an error_code instead of throwing, so each step decides what a failure means.
constexpr auto kRedirect = [](error_code& error) {
  return asio::redirect_error(asio::use_awaitable, error);
};

// A read that ended because the peer is done with the connection (or too slow): nothing to
// answer.
bool peerIsDone(const error_code& error) {
  // A time-out counts as the peer being done, so a client that stalls mid-request gets no answer.
  return error == http::error::end_of_stream || error == beast::error::timeout ||
         error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::operation_aborted;
}

// What was wrong with a request that could not be read.
ApiResponse malformed(const error_code& error) {
  // Beast's parser limits map to their own status codes; any other parse error is a plain 400.
  if (error == http::error::body_limit) {
    return apiError(413, "too_large", "The request body is too large");
  }
  if (error == http::error::header_limit) {
    return apiError(431, "headers_too_large", "The request headers are too large");
  }
  return apiError(400, "bad_request", "Malformed HTTP request");
}

template <typename Stream>
asio::awaitable<error_code> writeAnswer(Stream& stream, const ApiResponse& answer, unsigned version,
                                        bool keepAlive) {
  auto response = renderApiAnswer(answer, version, keepAlive);
  error_code error;
  co_await http::async_write(stream, response, kRedirect(error));
  co_return error;
}

template <typename Stream>
asio::awaitable<error_code> writeWebAnswer(Stream& stream, WebHttpResponse response,
                                           bool sendBody) {
  http::response_serializer<http::span_body<const char>> writer(response);
  error_code error;
  if (sendBody) {
    co_await http::async_write(stream, writer, kRedirect(error));
  } else {
    // When the app decided on no body, only the header goes out.
    co_await http::async_write_header(stream, writer, kRedirect(error));
  }
  co_return error;
}

// Closing with unread input would reset the connection and could destroy an answer before the
// client reads it: stop sending, then take (up to `limit` bytes of) what the client still sends,
// within the stream's time-out.
asio::awaitable<void> drainInput(PlainStream& stream, std::size_t limit) {
  error_code ignored;
  // Stopping the sending side first lets the client see the end of the answer while its leftover
  // input is read away.
  socketOf(stream).shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16384> scratch;
  // Any read error, end of input or time-out included, ends the loop; `limit` bounds the total
  // taken.
  for (std::size_t drained = 0; drained < limit;) {
    drained += co_await stream.async_read_some(asio::buffer(scratch), kRedirect(ignored));
    if (ignored) break;
  }
}

template <typename Stream>
class HttpConnection {
 public:
  // limits_ refers into the service context, which service_ keeps alive; this depends on service_
  // being declared, and so initialised, first.
  HttpConnection(std::shared_ptr<ServiceContext> service, Stream stream, std::string peer,
                 std::shared_ptr<void> admission)
      : service_(std::move(service)),
        limits_(service_->limits),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        admission_(std::move(admission)) {}

  asio::awaitable<void> serve() {
    // A failed handshake closes without an answer.
    if (!co_await handshake()) co_return;  // scanners, clients with the wrong scheme: not logged
    for (;;) {
      std::optional<HttpRequest> request = co_await readRequest();
      if (!request) break;
      const Next next = co_await answer(std::move(*request));
      if (next == Next::handedOver) co_return;
      if (next == Next::close) break;
    }
    co_await shutdown();
  }

 private:
  enum class Next { readAnother, close, handedOver };

  // Each step sets a new deadline on the underlying socket, so a time-out covers one step rather
  // than the connection's life.
  void expireIn(double timeout) {
    beast::get_lowest_layer(stream_).expires_after(timeoutDuration(timeout));
  }

  asio::awaitable<bool> handshake() {
    if constexpr (isTls<Stream>) {
      expireIn(limits_.requestTimeout);
      error_code error;
      co_await stream_.async_handshake(ssl::stream_base::server, kRedirect(error));
      co_return !error;
    } else {
      co_return true;
    }
  }

  // The next request; nothing when the connection is done (a malformed one is answered first).
  asio::awaitable<std::optional<HttpRequest>> readRequest() {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
    parser.body_limit(limits_.maxBodyBytes);
    expireIn(limits_.requestTimeout);
    error_code error;
    co_await http::async_read(stream_, buffer_, parser, kRedirect(error));
    // Bytes read past this request stay in buffer_ for the next one.
    if (!error) co_return parser.release();
    if (!peerIsDone(error)) {
      // A malformed request is answered as HTTP/1.1 without keep-alive, since the stream's
      // position in the input is lost.
      co_await writeAnswer(stream_, malformed(error), 11, false);
      if constexpr (!isTls<Stream>) {
        expireIn(limits_.closeTimeout);
        // Takes at most 4 MiB (4 << 20 bytes) of leftover input.
        co_await drainInput(stream_, 4u << 20);
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<Next> answer(HttpRequest request) {
    const Route r = route(std::string_view(request.method_string()), request.target());
    // An upgrade with a disallowed method, or to any other endpoint, falls through to the API,
    // which answers it as a plain request.
    if (websocket::is_upgrade(request) && isWebSocketEndpoint(r.endpoint) && r.methodAllowed) {
      co_return co_await upgrade(std::move(request), r);
    }
    // The web app is consulted only for paths the API does not know.
    if (r.endpoint == Endpoint::unknown) {
      // The browser client's own files; every other unknown path is the API's 404.
      if (const auto web = webAppAnswer(std::string_view(request.method_string()), request.target(),
                                        request[http::field::if_none_match])) {
        co_return co_await serveWebFile(request, *web);
      }
    }
    co_return co_await serveApi(std::move(request));
  }

  asio::awaitable<Next> serveWebFile(const HttpRequest& request, const WebAnswer& web) {
    const auto live = service_->live.hold();
    // Once the service is stopping, each connection closes after its current answer.
    const bool keepAlive = request.keep_alive() && !service_->live.stopping();
    expireIn(limits_.requestTimeout);
    const error_code error = co_await writeWebAnswer(
        stream_, renderWebAnswer(web, request.version(), keepAlive), web.sendBody);
    co_return error || !keepAlive ? Next::close : Next::readAnother;
  }

  asio::awaitable<Next> serveApi(HttpRequest request) {
    ApiRequest apiRequest{std::string(request.method_string()),
                          std::string(request.target()),
                          std::string(request[http::field::authorization]),
                          std::move(request.body()),
                          peer_,
                          std::string(request[http::field::host]),
                          isTls<Stream>};
    const auto live = service_->live.hold();
    // The coroutine waits here while the worker runs the blocking call, leaving the network thread
    // free.
    const ApiResponse answer = co_await answerOnWorker(std::move(apiRequest));
    // Relay connections are ended before the answer is written.
    for (const auto& hostId : answer.cutOff) {
      service_->relay.cutOff(hostId, close_code::removed, "removed from its account");
    }
    for (const auto& sid : answer.endSessions) service_->relay.endSession(sid);
    const bool keepAlive = request.keep_alive() && !service_->live.stopping();
    expireIn(limits_.requestTimeout);
    const error_code error = co_await writeAnswer(stream_, answer, request.version(), keepAlive);
    co_return error || !keepAlive ? Next::close : Next::readAnother;
  }

  asio::awaitable<ApiResponse> answerOnWorker(ApiRequest apiRequest) {
    CloudApi* api = service_->api.get();
    // The raw pointer stays valid because service_ holds the context, and with it the API, until
    // the work returns.
    std::function<ApiResponse()> work = [api, apiRequest = std::move(apiRequest)] {
      return api->handle(apiRequest);
    };
    try {
      co_return co_await blockingOn(service_->worker.get_executor(), std::move(work));
    } catch (const std::exception& e) {
      logEvent(std::string("request from ") + peer_ + " not answered: " + e.what());
      co_return apiError(500, "internal", "The service could not complete the request");
    }
  }

  asio::awaitable<Next> upgrade(HttpRequest request, const Route& r) {
    const std::string_view authorization = request[http::field::authorization];
    // A refused upgrade is answered and the connection closed.
    UpgradeCheck check = checkUpgrade(*service_, r, authorization, peer_);
    if (check.refusal) {
      expireIn(limits_.requestTimeout);
      co_await writeAnswer(stream_, *check.refusal, request.version(), false);
      co_return Next::close;
    }
    // Host control connections and session sockets get different idle time-outs and message size
    // limits.
    const bool control = r.endpoint == Endpoint::relayHost;
    RelaySocketOptions options{
        peer_, control ? limits_.controlIdleTimeout : limits_.sessionIdleTimeout,
        limits_.closeTimeout, control ? limits_.maxControlMessageBytes : limits_.maxMessageBytes,
        std::move(admission_)};
    // stream_ is moved out here; after this only Next::handedOver is valid, which makes serve
    // return without touching the stream.
    auto socket = co_await acceptRelaySocket(std::move(stream_), request, std::move(options));
    if (socket) {
      co_await joinRelay(service_, std::move(socket), r, bearerToken(authorization),
                         std::move(check.liveHost));
    }
    // Handed over even when the socket could not be accepted, since stream_ is gone either way.
    co_return Next::handedOver;
  }

  asio::awaitable<void> shutdown() {
    error_code ignored;
    if constexpr (isTls<Stream>) {
      expireIn(limits_.closeTimeout);
      // A TLS connection ends with its own close first, then the TCP sending side is shut down.
      co_await stream_.async_shutdown(kRedirect(ignored));
    }
    socketOf(stream_).shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<ServiceContext> service_;
  const Limits& limits_;
  Stream stream_;
  std::string peer_;
  std::shared_ptr<void> admission_;
  beast::flat_buffer buffer_;
};

// Answers without serving: only the header is read, with an empty-body parser, and every error is
// ignored so the answer is still attempted.
template <typename Stream>
asio::awaitable<void> refuse(std::shared_ptr<ServiceContext> service, Stream stream,
                             ApiResponse answer) {
  error_code ignored;
  // This single deadline covers the whole exchange: handshake, read, answer and close.
  beast::get_lowest_layer(stream).expires_after(timeoutDuration(service->limits.closeTimeout));
  if constexpr (isTls<Stream>) {
    co_await stream.async_handshake(ssl::stream_base::server, kRedirect(ignored));
    if (ignored) co_return;
  }
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(service->limits.maxHeaderBytes));
  co_await http::async_read_header(stream, buffer, parser, kRedirect(ignored));
  co_await writeAnswer(stream, answer, 11, false);
  if constexpr (isTls<Stream>) {
    co_await stream.async_shutdown(kRedirect(ignored));
  } else {
    // Takes at most 64 KiB (64 << 10 bytes) of leftover input before closing.
    co_await drainInput(stream, 64u << 10);
  }
}

}  // namespace

asio::awaitable<void> serveConnection(std::shared_ptr<ServiceContext> service, tcp::socket socket,
                                      std::string peer, std::shared_ptr<void> admission) {
  // Whether the service has a TLS context decides each connection's stream type.
  if (const auto tls = service->tls) {  // held for the connection's life
    TlsStream stream(std::move(socket), *tls);
    HttpConnection<TlsStream> connection(service, std::move(stream), std::move(peer),
                                         std::move(admission));
    co_await connection.serve();
  } else {
    HttpConnection<PlainStream> connection(service, PlainStream(std::move(socket)), std::move(peer),
                                           std::move(admission));
    co_await connection.serve();
  }
}

// Wraps the socket the same way as serveConnection, so a TLS client still gets a readable refusal.
asio::awaitable<void> refuseConnection(std::shared_ptr<ServiceContext> service, tcp::socket socket,
                                       ApiResponse answer) {
  if (const auto tls = service->tls) {
    TlsStream stream(std::move(socket), *tls);
    co_await refuse(service, std::move(stream), std::move(answer));
  } else {
    co_await refuse(service, PlainStream(std::move(socket)), std::move(answer));
  }
}

}  // namespace nimbrel::cloud
