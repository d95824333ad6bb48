/*
 * Performs one HTTP or HTTPS request per perform() call with Boost.Beast: parse the URL, resolve
 * and connect, do a TLS handshake with SNI and host-name checking for https, write the request,
 * then read the answer under a size cap. A watchdog timer bounds the whole call by closing the
 * socket once the total time-out passes, and each network step also gets its own idle deadline on
 * the tcp_stream. Every failure is thrown as HttpFailure with a message naming the host and the
 * step that failed. The class sits in an anonymous namespace, so other code gets one through
 * makeHttpClient.
 */
#include "cloud/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "async/async_event.hpp"
#include "net/tls_context.hpp"
#include "net/url.hpp"

namespace nimbrel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A body longer than 1 << 20 = 1,048,576 bytes makes the parser fail, and exchange then reports it
// as no answer from the host.
constexpr std::size_t kBodyLimit = 1 << 20;

// Beast's stream time-out and Asio's timed_out both become the same short text; every other error
// keeps the system's message.
std::string describe(const error_code& error) {
  if (error == beast::error::timeout || error == asio::error::timed_out) return "timed out";
  return error.message();
}

class BeastHttpClient final : public HttpClient {
 public:
  // A null TLS context falls back to systemTlsContext(), so a caller passes one only to replace
  // the system's.
  BeastHttpClient(asio::any_io_executor executor, HttpTimeouts timeouts,
                  std::shared_ptr<ssl::context> tls)
      : executor_(std::move(executor)), timeouts_(timeouts), tls_(tls ? tls : systemTlsContext()) {}

  // The URL must parse as http or https before anything is opened; one that does not throws at
  // once, without touching the network.
  asio::awaitable<HttpResponse> perform(HttpRequest request) override {
    const auto url = parseHttpUrl(request.url);
    if (!url) throw HttpFailure("not an http or https URL");
    // The whole request is bounded: past the total, the socket is shut and every step fails.
    auto stream = std::make_shared<TlsStream>(executor_, *tls_);
    // The watchdog's handler holds the stream by shared pointer, so the stream stays alive until
    // the timer completes; closing the lowest layer makes the read, write or handshake in progress
    // fail.
    auto watchdog = std::make_shared<asio::steady_timer>(executor_);
    watchdog->expires_after(timeoutDuration(timeouts_.total));
    // Only a timer that expired on its own closes the socket; when Disarm cancels it, the handler
    // gets an error and does nothing.
    watchdog->async_wait([stream](const error_code& error) {
      if (!error) beast::get_lowest_layer(*stream).close();
    });
    // Disarm cancels the watchdog on every way out of perform, including a thrown HttpFailure, so
    // the timer does not keep waiting after the request is over.
    struct Disarm {
      std::shared_ptr<asio::steady_timer> timer;
      ~Disarm() { timer->cancel(); }
    } disarm{watchdog};

    auto& lowest = beast::get_lowest_layer(*stream);
    co_await connect(lowest, *url);
    http::request<http::string_body> message = messageFor(std::move(request), *url);
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    // For https the handshake runs on the TLS stream and the exchange goes through it; plain http
    // uses the tcp_stream directly, so the one exchange template serves both.
    if (url->tls) {
      co_await secure(*stream, *url);
      co_await exchange(*stream, *url, message, parser);
    } else {
      co_await exchange(lowest, *url, message, parser);
    }
    // The response is taken out of the parser before the socket is closed, so each request uses a
    // connection of its own.
    HttpResponse response = responseOf(parser.get());
    lowest.close();
    co_return response;
  }

 private:
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;

  // The idle deadline is set only after resolution, so it bounds the connect attempt, not the
  // lookup. A lookup error names url.host, while a connect error names url.hostHeader.
  asio::awaitable<void> connect(beast::tcp_stream& stream, const WebSocketUrl& url) {
    error_code error;
    tcp::resolver resolver(executor_);
    const auto endpoints = co_await resolver.async_resolve(
        url.host, std::to_string(url.port), asio::redirect_error(asio::use_awaitable, error));
    if (error) throw HttpFailure("couldn't find " + url.host + ": " + describe(error));
    stream.expires_after(timeoutDuration(timeouts_.idle));
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
    if (error) throw HttpFailure("couldn't connect to " + url.hostHeader + ": " + describe(error));
  }

  // Builds an HTTP/1.1 request (the 11). Host comes from the URL first, and the caller's headers
  // are applied after it with set, so a caller's Host replaces it. An empty body is left unset,
  // and prepare_payload derives the length fields from what remains.
  static http::request<http::string_body> messageFor(HttpRequest request,
                                                     const WebSocketUrl& url) {
    http::request<http::string_body> message{beast::http::string_to_verb(request.method),
                                             url.target, 11};
    message.set(http::field::host, url.hostHeader);
    for (const auto& [name, value] : request.headers) message.set(name, value);
    if (!request.body.empty()) message.body() = std::move(request.body);
    message.prepare_payload();
    return message;
  }

  // TLS with the server that `url` names, its certificate checked for that name.
  asio::awaitable<void> secure(TlsStream& stream, const WebSocketUrl& url) {
    // SNI is set before the handshake so that a server with several names presents the right
    // certificate; the verify callback then rejects a certificate whose name does not match
    // url.host.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
      throw HttpFailure("TLS: couldn't name the server " + url.host);
    }
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    beast::get_lowest_layer(stream).expires_after(timeoutDuration(timeouts_.idle));
    error_code error;
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error) throw HttpFailure("TLS with " + url.hostHeader + " failed: " + describe(error));
  }

  // Sends the request and reads the answer into `parser`.
  template <typename Stream>
  asio::awaitable<void> exchange(Stream& stream, const WebSocketUrl& url,
                                 http::request<http::string_body>& message,
                                 http::response_parser<http::string_body>& parser) {
    error_code error;
    // The write gets a fresh idle deadline; readResponse re-arms it before every read.
    beast::get_lowest_layer(stream).expires_after(timeoutDuration(timeouts_.idle));
    co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, error));
    if (error) throw HttpFailure("sending to " + url.hostHeader + " failed: " + describe(error));
    beast::flat_buffer buffer;
    co_await readResponse(stream, buffer, parser, error);
    if (error) throw HttpFailure("no answer from " + url.hostHeader + ": " + describe(error));
  }

  // Header names are lower-cased, so lookups in response.headers do not depend on how the server
  // spelled them. A repeated header keeps only its last value, because each assignment replaces
  // the one before.
  static HttpResponse responseOf(http::response<http::string_body>& answer) {
    HttpResponse response;
    response.status = static_cast<int>(answer.result_int());
    for (const auto& field : answer) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      response.headers[name] = std::string(field.value());
    }
    response.body = std::move(answer.body());
    return response;
  }

  // Reads header and body, each step within the idle time-out.
  template <typename Stream>
  asio::awaitable<void> readResponse(Stream& stream, beast::flat_buffer& buffer,
                                     http::response_parser<http::string_body>& parser,
                                     error_code& error) {
    auto& lowest = beast::get_lowest_layer(stream);
    // Reading piece by piece and re-arming the deadline before each read means a server that
    // stalls fails after one idle period, while a slow but steady one is bounded only by the total
    // watchdog. An error is handed back to exchange, not thrown here.
    while (!parser.is_done()) {
      lowest.expires_after(timeoutDuration(timeouts_.idle));
      co_await http::async_read_some(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
    }
  }

  asio::any_io_executor executor_;
  HttpTimeouts timeouts_;
  std::shared_ptr<ssl::context> tls_;
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(asio::any_io_executor executor, HttpTimeouts timeouts,
                                           std::shared_ptr<asio::ssl::context> tls) {
  return std::make_shared<BeastHttpClient>(std::move(executor), timeouts, std::move(tls));
}

}  // namespace nimbrel
