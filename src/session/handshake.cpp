/*
 * Runs the host's side of authentication on a new WebSocket before any session traffic.
 * performHandshake caps message size, reads the hello through receiveJSON and picks version1 or
 * version2. version1 sends a nonce challenge, checks the client's HMAC proof and keys a channel
 * from the pairing key and both nonces. version2 is a Noise responder whose split keys feed the
 * channel. A wrong key goes through refuseKey, which waits out the limiter's delay, sends an auth
 * error and throws; admitClient turns any exception into a log line, a short pause and a closed
 * transport.
 */
#include "session/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "async/async_event.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "net/websocket_transport.hpp"
#include "session/crypto.hpp"
#include "session/noise.hpp"
#include "session/protocol.hpp"

namespace nimbrel {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

const char* const kVersionMessage = "Unsupported protocol version";
const char* const kAuthMessage = "Pairing key rejected. Re-pair this device.";

void sendError(WebSocketTransport& transport, const char* code, const char* message) {
  transport.send(protocol::serializeMessage(json::object{{"t", "error"}, {"code", code}, {"msg", message}}));
}

// Accepts either integer form the parser may produce for the number; a double such as 1.0 never
// matches, and a negative expected value never matches an unsigned one.
bool isInteger(const json::value* value, std::int64_t expected) {
  if (!value) return false;
  if (value->is_int64()) return value->get_int64() == expected;
  if (value->is_uint64()) return expected >= 0 && value->get_uint64() == static_cast<std::uint64_t>(expected);
  return false;
}

// A missing key or a value that is not a string gives false.
bool isString(const json::object& object, std::string_view key, std::string_view expected) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() && value->get_string() == expected;
}

// Compares every byte, whatever the first difference, so the time taken says nothing about
// where the proofs differ.
bool constantTimeEqual(ByteView given, ByteView expected) {
  // Only the length can show through timing here, and the expected proof always has SHA-256's
  // fixed length.
  if (given.size() != expected.size()) return false;
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) difference |= given[i] ^ expected[i];
  return difference == 0;
}

asio::awaitable<void> sleepFor(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeoutDuration(seconds));
  // as_tuple turns a cancellation error into a value, so cancelling the timer does not throw.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));  // a cancelled sleep just ends
}

}  // namespace

asio::awaitable<json::object> receiveJSON(std::shared_ptr<WebSocketTransport> transport,
                                          double timeout) {
  // The watchdog cancels the connection rather than the read, which then fails cleanly.
  asio::steady_timer watchdog(co_await asio::this_coro::executor, timeoutDuration(timeout));
  // The lambda holds the transport's shared_ptr, keeping it alive until the timer fires or is
  // cancelled; when it is cancelled, error is set and nothing happens.
  watchdog.async_wait([transport](boost::system::error_code error) {
    if (!error) transport->close();
  });
  WebSocketMessage message;
  try {
    message = co_await transport->receiveFrame();
  } catch (...) {
    // Cancelling on both paths stops the watchdog from closing a connection whose frame has
    // already arrived.
    watchdog.cancel();
    throw;
  }
  watchdog.cancel();
  if (message.kind != WebSocketMessage::Kind::text) {
    throw SessionError("expected a JSON text frame");
  }
  // Before authentication a peer is a stranger: its JSON is small and shallow.
  json::parse_options options;
  // Limits nesting to kMaxHandshakeDepth, which is 8.
  options.max_depth = kMaxHandshakeDepth;
  boost::system::error_code error;
  json::value value = json::parse(message.text, error, {}, options);
  if (error) throw SessionError(error.message());  // the parser's words, without its source line
  if (!value.is_object()) throw SessionError("expected a JSON text frame");
  co_return std::move(value.get_object());
}

namespace {

// A wrong key: answered after the limiter's delay, whichever version was spoken.
asio::awaitable<void> refuseKey(WebSocketTransport& transport, const HandshakeSettings& settings) {
  // The delay comes before the error message is sent, and the throw means callers never go past
  // the co_await of a refusal.
  co_await sleepFor(settings.limiter->recordFailure() * settings.delayScale);
  sendError(transport, "auth", kAuthMessage);
  throw SessionError("authentication failed");
}

asio::awaitable<HandshakeResult> version1(std::shared_ptr<WebSocketTransport> transport,
                                          json::object hello, const Bytes& key,
                                          const std::string& hostID,
                                          const HandshakeSettings& settings) {
  std::optional<Bytes> clientNonce;
  if (const json::value* cn = hello.if_contains("cn"); cn && cn->is_string()) {
    clientNonce = base64Decode(cn->get_string());
  }
  // A missing, undecodable or wrongly sized nonce is refused without the limiter's delay, because
  // no key has been tried yet.
  if (!clientNonce || clientNonce->size() != 16) throw SessionError("bad nonce");

  const Bytes serverNonce = randomBytes(16);
  // Strings are named before they go into initializer lists: clang 14 ends such temporaries too
  // early inside coroutines.
  const std::string sn = base64Encode(serverNonce);
  transport->send(
      protocol::serializeMessage(json::object{{"t", "challenge"}, {"v", 1}, {"sn", sn}, {"hid", hostID}}));

  json::object auth = co_await receiveJSON(transport, settings.receiveTimeout);
  // A malformed auth message leaves `given` empty, and that fails the comparison, so it takes the
  // same delayed refusal as a wrong proof.
  const Bytes expected = proof(key, "client", *clientNonce, serverNonce);
  Bytes given;
  if (isString(auth, "t", "auth")) {
    const json::value* value = auth.if_contains("proof");
    if (value && value->is_string()) given = base64Decode(value->get_string()).value_or(Bytes{});
  }
  if (!constantTimeEqual(given, expected)) co_await refuseKey(*transport, settings);

  // The server's proof uses the role "server" over the same nonces, so it differs from the
  // client's proof and the client's own proof cannot be sent back as the server's.
  const std::string serverProof = base64Encode(proof(key, "server", *clientNonce, serverNonce));
  // Before the welcome leaves: the client may send a large message as soon as it has it.
  transport->authenticated();
  transport->send(protocol::serializeMessage(json::object{{"t", "welcome"}, {"proof", serverProof}}));
  co_return HandshakeResult{std::move(hello),
                            std::make_shared<SecureChannel>(key, *clientNonce, serverNonce), 1};
}

// The authenticated payload of a version 2 hello: {"name": …, "caps": […]}, as the session
// reads a version 1 hello.
json::object helloOfPayload(const Bytes& payload) {
  json::parse_options options;
  options.max_depth = kMaxHandshakeDepth;
  boost::system::error_code error;
  json::value value = json::parse(asText(payload), error, {}, options);
  if (error || !value.is_object()) throw SessionError("the hello's payload is not a JSON object");
  json::object hello{{"t", "hello"}, {"v", 2}};
  // Only "name" and "caps" are copied from the payload; any other field is dropped, and a missing
  // one is simply left out.
  for (const char* key : {"name", "caps"}) {
    if (const json::value* field = value.get_object().if_contains(key)) hello[key] = *field;
  }
  return hello;
}

asio::awaitable<HandshakeResult> version2(std::shared_ptr<WebSocketTransport> transport,
                                          const json::object& hello, const Bytes& key,
                                          const std::string& hostID,
                                          const HandshakeSettings& settings) {
  std::optional<Bytes> first;
  if (const json::value* m = hello.if_contains("m"); m && m->is_string()) {
    first = base64Decode(m->get_string());
  }
  // A message too short to be a Noise first message is refused as malformed, without the limiter's
  // delay.
  if (!first || first->size() < NoiseHandshake::kMinMessageSize) {
    throw SessionError("bad handshake message");
  }
  // The prologue built from hostID goes into the Noise handshake hash, so a client that used
  // another host ID fails readMessage just as a wrong key does.
  NoiseHandshake noise(NoiseHandshake::Role::responder, key, asBytes(version2Prologue(hostID)));
  const std::optional<Bytes> payload = noise.readMessage(*first);
  if (!payload) co_await refuseKey(*transport, settings);
  json::object authenticated = helloOfPayload(*payload);

  // The reply payload "{}" carries nothing. split comes after the second message because that
  // message ends the pattern, and the host, as responder, sends with the responder-to-initiator
  // key.
  const std::string second = base64Encode(noise.writeMessage(asBytes("{}")));
  const NoiseHandshake::Keys keys = noise.split();
  auto channel = std::make_shared<SecureChannel>(
      SecureChannel::DirectionKeys{keys.responderToInitiator, keys.initiatorToResponder});
  transport->authenticated();
  transport->send(
      protocol::serializeMessage(json::object{{"t", "welcome"}, {"v", 2}, {"m", second}}));
  co_return HandshakeResult{std::move(authenticated), std::move(channel), 2};
}

}  // namespace

asio::awaitable<HandshakeResult> performHandshake(std::shared_ptr<WebSocketTransport> transport,
                                                  std::string secretHex, std::string hostID,
                                                  HandshakeSettings settings) {
  // Until the peer has proved it holds the key, it may send only small messages.
  transport->limitMessages(kPreAuthMessageSize);
  json::object hello = co_await receiveJSON(transport, settings.receiveTimeout);
  const bool isHello = isString(hello, "t", "hello");
  // Both flags stay false for anything that is not a hello, and the version is checked against 1
  // and 2 only.
  const bool v1 = isHello && isInteger(hello.if_contains("v"), 1);
  const bool v2 = isHello && isInteger(hello.if_contains("v"), 2);
  if (!v1 && !v2) {
    sendError(*transport, "version", kVersionMessage);
    throw SessionError("bad hello");
  }
  // The downgrade is refused before the key is decoded or any proof is checked.
  if (v1 && settings.refuseVersion1) {
    sendError(*transport, "version", kVersionMessage);
    throw SessionError("version 1 hello for a pairing key that has used version 2");
  }
  // A secretHex that is not valid hexadecimal becomes an empty key here rather than an error.
  const Bytes key = hexDecode(secretHex).value_or(Bytes{});
  if (v2) co_return co_await version2(transport, hello, key, hostID, settings);
  co_return co_await version1(transport, std::move(hello), key, hostID, settings);
}

asio::awaitable<std::optional<HandshakeResult>> admitClient(
    std::shared_ptr<WebSocketTransport> transport, std::string secretHex, std::string hostID,
    std::string via, HandshakeSettings settings) {
  // The reason is saved in the catch and used afterwards, because a coroutine cannot co_await
  // inside a catch handler.
  std::string failure;
  try {
    co_return co_await performHandshake(transport, secretHex, hostID, settings);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logLine(LogLevel::warning, "rejected " + via + " connection: " + failure);
  // The pause gives an error message already queued time to leave before the close.
  co_await sleepFor(0.2);
  transport->close();
  co_return std::nullopt;
}

}  // namespace nimbrel
