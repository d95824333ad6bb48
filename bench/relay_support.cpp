/*
 * Client helpers for the relay benchmarks. ApiClient makes blocking HTTP calls, each on its own
 * io_context, to enrol a host and get tickets. dial, openSessions and directPair build pairs of
 * WebSockets on loopback. sendMessages, receiveBytes and the two timing functions then push data
 * across a pair. The timing functions drive coroutines through drive on the caller's io_context,
 * so a pair must be used on the io_context its sockets were made on.
 */
#include "relay_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <stdexcept>

namespace nimbrel::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

json::object ApiClient::call(const std::string& method, const std::string& target,
                             const std::string& body, const std::string& bearer) const {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  // Binding to `from` with port 0 makes the connection come from that loopback address, on an
  // ephemeral port chosen by the system.
  socket.bind({asio::ip::make_address(from), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!bearer.empty()) request.set(http::field::authorization, "Bearer " + bearer);
  request.body() = body;
  // Sets Content-Length from the body, so an empty body is sent as length 0.
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  // Every status of 300 or more throws, redirects included, and the message carries the response
  // body.
  if (response.result_int() >= 300) {
    throw std::runtime_error(method + " " + target + ": " + std::to_string(response.result_int()) +
                             " " + response.body());
  }
  // An empty body or JSON that is not an object gives an empty object; malformed JSON makes
  // json::parse throw.
  if (response.body().empty()) return {};
  auto value = json::parse(response.body());
  return value.is_object() ? value.get_object() : json::object();
}

ApiClient::Host ApiClient::addHost(const std::string& accountToken) const {
  // The order matters: the unauthenticated enrol returns a code and a poll token, the account
  // claims the code, and only then does the poll return the host's token and id. The host token in
  // turn buys the relay token. Each `at` throws if a field is absent.
  auto enrolled = call("POST", "/v1/enroll", R"({"local_id":"bench","name":"bench"})", "");
  call("POST", "/v1/claim", json::serialize(json::object{{"code", enrolled.at("code")}}), accountToken);
  auto polled = call("POST", "/v1/enroll/poll",
                     json::serialize(json::object{{"poll_token", enrolled.at("poll_token")}}), "");
  const std::string hostToken(polled.at("host_token").as_string());
  auto relay = call("POST", "/v1/host/relay-token", "{}", hostToken);
  return Host{std::string(polled.at("host_id").as_string()), std::string(relay.at("token").as_string())};
}

std::string ApiClient::ticket(const std::string& accountToken, const std::string& hostId) const {
  auto answer = call("POST", "/v1/hosts/" + hostId + "/ticket", "", accountToken);
  return std::string(answer.at("ticket").as_string());
}

asio::awaitable<std::unique_ptr<WebSocket>> dial(std::uint16_t port, std::string target,
                                                DialOptions options) {
  // The stream uses the executor of the awaiting coroutine, so its operations run on the
  // io_context that drives the caller.
  auto ws = std::make_unique<WebSocket>(co_await asio::this_coro::executor);
  beast::get_lowest_layer(*ws).socket().open(tcp::v4());
  beast::get_lowest_layer(*ws).socket().bind({asio::ip::make_address(options.from), 0});
  co_await beast::get_lowest_layer(*ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  // 64 << 20 is 67,108,864 bytes, enough for any benchmark message. Without auto-fragmenting, each
  // write goes out as a single frame.
  ws->read_message_max(64 << 20);
  ws->auto_fragment(false);
  // The lambda captures copies of the strings, so the decorator does not depend on `options`
  // staying alive.
  ws->set_option(websocket::stream_base::decorator(
      [bearer = options.bearer, instance = options.instance](websocket::request_type& r) {
        if (!bearer.empty()) r.set(http::field::authorization, "Bearer " + bearer);
        if (!instance.empty()) r.set("fly-force-instance-id", instance);
      }));
  co_await ws->async_handshake("127.0.0.1", target, asio::use_awaitable);
  co_return ws;
}

asio::awaitable<std::vector<Pair>> openSessions(const ApiClient& api, std::string accountToken,
                                                ApiClient::Host host, WebSocket& control,
                                                int count, std::string clientInstance) {
  std::vector<Pair> pairs;
  for (int i = 0; i < count; ++i) {
    Pair pair;
    DialOptions client;
    client.instance = clientInstance;
    client.from = api.from;
    // ApiClient::ticket blocks this thread on its own io_context while the coroutine waits, so a
    // new ticket is fetched for every client.
    const std::string clientTarget = "/v2/client/" + host.id + "?ticket=" + api.ticket(accountToken, host.id);
    pair.client = co_await dial(api.port, clientTarget, client);
    beast::flat_buffer buffer;
    // The next message on the control connection is taken as the announcement for the client just
    // dialled. Opening sessions one at a time keeps the two in step.
    co_await control.async_read(buffer, asio::use_awaitable);
    const auto incoming = json::parse(beast::buffers_to_string(buffer.data())).as_object();
    const json::value* instance = incoming.if_contains("instance");
    DialOptions session;
    session.bearer = host.relayToken;
    session.from = api.from;
    // If "instance" is absent or not a string, the host's session dial sends no routing header.
    if (instance && instance->is_string()) session.instance = std::string(instance->get_string());
    const std::string sessionTarget = "/v2/host/session/" + std::string(incoming.at("sid").as_string());
    pair.host = co_await dial(api.port, sessionTarget, session);
    pairs.push_back(std::move(pair));
  }
  co_return pairs;
}

asio::awaitable<Pair> directPair() {
  auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which is then read back for the client to dial.
  tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  Pair pair;
  // The client dials while this side accepts; the timer is the "dialled" event.
  asio::steady_timer dialled(executor, std::chrono::hours(1));
  auto dialling = [](std::uint16_t p, Pair& into, asio::steady_timer& done) -> asio::awaitable<void> {
    const DialOptions plain;  // named: g++ 12 mishandles temporaries in a co_await's arguments
    into.client = co_await dial(p, "/", plain);
    done.cancel();
  };
  asio::co_spawn(executor, dialling(port, pair, dialled), asio::detached);
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  pair.host = std::make_unique<WebSocket>(std::move(socket));
  pair.host->read_message_max(64 << 20);
  pair.host->auto_fragment(false);
  co_await pair.host->async_accept(asio::use_awaitable);
  // If the client's handshake has not finished when the server side accepts, this waits for the
  // cancel. as_tuple turns the operation_aborted result into a value instead of an exception.
  if (!pair.client) co_await dialled.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return pair;
}

asio::awaitable<void> sendMessages(WebSocket& from, int count) {
  // kMessage is 65,536 bytes. Changing the first byte, through a char cast so it wraps every 256
  // messages, keeps successive messages different.
  std::string payload(kMessage, 'x');
  from.binary(true);
  for (int i = 0; i < count; ++i) {
    payload[0] = static_cast<char>(i);
    co_await from.async_write(asio::buffer(payload), asio::use_awaitable);
  }
}

asio::awaitable<std::size_t> receiveBytes(WebSocket& at, std::size_t total) {
  beast::flat_buffer buffer;
  std::size_t received = 0;
  while (received < total) {
    // n is the size of the whole message just read. Consuming it stops the buffer from growing
    // across reads.
    const std::size_t n = co_await at.async_read(buffer, asio::use_awaitable);
    received += n;
    buffer.consume(n);
  }
  co_return received;
}

double timeTransfer(asio::io_context& io, Pair& pair, int count) {
  const auto start = Clock::now();
  // The coroutine returns int because drive keeps its result in a std::optional<T>, which cannot
  // hold void.
  drive(io, [](Pair& p, int n) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs the sender and receiver at once and finishes when both are done; an
    // exception in one cancels the other. For example, count 100 waits for 6,553,600 bytes.
    co_await (sendMessages(*p.client, n) && receiveBytes(*p.host, n * kMessage));
    co_return 0;
  }(pair, count));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double timeRoundTrips(asio::io_context& io, Pair& pair, int count) {
  const auto start = Clock::now();
  drive(io, [](Pair& p, int n) -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    // The detached echo coroutine reads exactly n messages and writes each back. It lives only as
    // long as the io_context keeps running it.
    asio::co_spawn(executor, [](WebSocket& echo, int times) -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      for (int i = 0; i < times; ++i) {
        co_await echo.async_read(buffer, asio::use_awaitable);
        // The echo is sent as a binary frame, whatever type the incoming frame had.
        echo.binary(true);
        co_await echo.async_write(buffer.data(), asio::use_awaitable);
        buffer.consume(buffer.size());
      }
    }(*p.host, n), asio::detached);
    const std::string ping(16, 'p');
    beast::flat_buffer buffer;
    p.client->binary(true);
    // Each ping waits for its echo before the next is sent, so the timed loop holds exactly one
    // message in flight.
    for (int i = 0; i < n; ++i) {
      co_await p.client->async_write(asio::buffer(ping), asio::use_awaitable);
      co_await p.client->async_read(buffer, asio::use_awaitable);
      buffer.consume(buffer.size());
    }
    co_return 0;
  }(pair, count));
  // Total elapsed time divided by count gives the mean for one round trip.
  return std::chrono::duration<double>(Clock::now() - start).count() / count;
}

}  // namespace nimbrel::bench
