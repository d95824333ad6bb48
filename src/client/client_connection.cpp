/*
 * Connects a client to a host or a relay over a WebSocket, proves the pairing key in one of two
 * handshakes, and then exchanges sealed messages. connect and connectUrl each build a Peer and
 * pass it to dialAndGreet, which opens the transport and runs handshake1 (hello, challenge, auth,
 * welcome, with a proof from each side over two 16-byte nonces) or handshake2 (a Noise exchange
 * keyed by the pairing key, with the host id in the prologue). Either handshake returns a
 * ClientConnection that holds the transport and a SecureChannel, which send and next use for every
 * later message. Failures are sorted into Unreachable (nothing could be said), VersionRefused (a
 * version-2 refusal with code "version") and other ClientErrors.
 */
#include "client/client_connection.hpp"

#include <boost/json.hpp>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "net/websocket_transport.hpp"
#include "session/crypto.hpp"
#include "session/noise.hpp"
#include "session/protocol.hpp"

namespace nimbrel {

namespace json = boost::json;

namespace {

// Reads one frame and requires a text frame holding a JSON object. Parse errors go into `error`
// instead of throwing, so a binary frame, bad JSON and a non-object all end in the same
// ClientError.
asio::awaitable<json::object> receiveText(std::shared_ptr<WebSocketTransport> transport) {
  const auto message = co_await transport->receiveFrame();
  boost::system::error_code error;
  json::value value = json::parse(message.text, error);
  if (message.kind != WebSocketMessage::Kind::text || error || !value.is_object()) {
    throw ClientError("the host answered with something other than the handshake");
  }
  co_return std::move(value.get_object());
}

// Yields an empty string when the key is missing or not a string, so callers can compare against
// expected values without checking types.
std::string text(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The host's refusal in plain words.
ClientError refusal(const json::object& answer) {
  const std::string code = text(answer, "code");
  const std::string message = text(answer, "msg");
  // A missing or unknown code falls through to the generic refusal.
  if (code == "auth") return ClientError("wrong pairing key: the host said \"" + message + "\"");
  if (code == "version") {
    return ClientError("protocol version mismatch: the host said \"" + message + "\"");
  }
  return ClientError("the host refused the connection: " + message);
}

asio::awaitable<std::shared_ptr<ClientConnection>> handshake1(
    std::shared_ptr<WebSocketTransport> transport, const PairingTarget& target,
    const std::string& name, const std::vector<std::string>& caps) {
  // Client nonce: it is passed, with the host's `sn`, to both proofs and to the SecureChannel.
  const Bytes cn = randomBytes(16);
  json::array capList(caps.begin(), caps.end());
  json::object hello{{"t", "hello"}, {"v", 1}, {"cn", base64Encode(cn)}, {"name", name},
                     {"caps", std::move(capList)}};
  transport->send(protocol::serializeMessage(hello));
  const json::object challenge = co_await receiveText(transport);
  // An error answer is checked before the challenge's shape, so a refusal reports the host's own
  // reason instead of "malformed challenge".
  if (text(challenge, "t") == "error") throw refusal(challenge);
  const auto sn = base64Decode(text(challenge, "sn"));
  if (text(challenge, "t") != "challenge" || !sn || sn->size() != 16) {
    throw ClientError("the host sent a malformed challenge");
  }
  // The client's proof uses the "client" label. The host's proof is expected under "server" over
  // the same nonces, so the two proofs differ by label.
  json::object auth{{"t", "auth"}, {"proof", base64Encode(proof(target.key, "client", cn, *sn))}};
  transport->send(protocol::serializeMessage(auth));
  const json::object answer = co_await receiveText(transport);
  if (text(answer, "t") == "error") throw refusal(answer);
  const auto serverProof = base64Decode(text(answer, "proof"));
  if (text(answer, "t") != "welcome" || !serverProof ||
      *serverProof != proof(target.key, "server", cn, *sn)) {
    throw ClientError("the host could not prove that it holds the pairing key");
  }
  // The channel is built only after the host's proof has matched.
  co_return std::make_shared<ClientConnection>(
      transport, std::make_shared<SecureChannel>(target.key, cn, *sn, SecureChannel::Role::client));
}

// Version 2: Noise message 1 carries the name and caps; the welcome's message 2 proves the host
// holds the key, and the channel runs on the keys the two ephemeral keys made.
asio::awaitable<std::shared_ptr<ClientConnection>> handshake2(
    std::shared_ptr<WebSocketTransport> transport, const PairingTarget& target,
    const std::string& name, const std::vector<std::string>& caps) {
  // The prologue carries the host id. firstVersion picks version 2 only when hostID is non-empty.
  NoiseHandshake noise(NoiseHandshake::Role::initiator, target.key,
                       asBytes(version2Prologue(target.hostID)));
  const std::string payload = protocol::serializeMessage(
      json::object{{"name", name}, {"caps", json::array(caps.begin(), caps.end())}});
  // Noise message 1 carries the name and caps as a serialized JSON payload, Base64-encoded in the
  // "m" field.
  const std::string first = base64Encode(noise.writeMessage(asBytes(payload)));
  transport->send(protocol::serializeMessage(json::object{{"t", "hello"}, {"v", 2}, {"m", first}}));
  const json::object answer = co_await receiveText(transport);
  if (text(answer, "t") == "error") {
    // Only a "version" refusal becomes VersionRefused, which callers may answer with a version-1
    // retry. Every other refusal stays a plain ClientError.
    if (text(answer, "code") == "version") throw VersionRefused(refusal(answer).what());
    throw refusal(answer);
  }
  const json::value* version = answer.if_contains("v");
  const auto second = base64Decode(text(answer, "m"));
  // to_number<double> accepts "v" whether it was sent as an integer or a double, so 2 and 2.0 both
  // pass.
  if (text(answer, "t") != "welcome" || !version || !version->is_number() ||
      version->to_number<double>() != 2 || !second) {
    throw ClientError("the host sent a malformed welcome");
  }
  if (!noise.readMessage(*second)) {
    throw ClientError("the host could not prove that it holds the pairing key");
  }
  // The channel runs on the per-direction keys that split() derives, not on the pairing key
  // itself.
  const NoiseHandshake::Keys keys = noise.split();
  co_return std::make_shared<ClientConnection>(
      transport, std::make_shared<SecureChannel>(SecureChannel::DirectionKeys{
                     keys.initiatorToResponder, keys.responderToInitiator}));
}

// Version 1 when it is pinned, or when there is no host id for the version-2 prologue. Otherwise
// version 2 is used, both for the default (0) and for a pinned 2.
int firstVersion(const PairingTarget& target) {
  if (target.handshake == 1 || target.hostID.empty()) return 1;
  return 2;
}

// Where a connection goes, as the messages name it.
struct Peer {
  std::string url;
  const char* label;  // the transport's, in its log lines
  std::string who;    // "the host at …", "the relay"
  double openTimeout;
};

// Opens a connection to `peer` and greets it in `version`. Unreachable (with the reason alone)
// when nothing could be said to it.
asio::awaitable<std::shared_ptr<ClientConnection>> dialAndGreet(
    asio::any_io_executor executor, const Peer& peer, const PairingTarget& target,
    const std::string& name, const std::vector<std::string>& caps, int version) {
  auto transport = WebSocketTransport::dial(executor, peer.url, peer.label);
  if (!transport) throw Unreachable("not an address");
  std::string failure;
  try {
    // A TransportError while opening becomes Unreachable, which connect answers by trying the next
    // address.
    co_await transport->open(peer.openTimeout);
  } catch (const TransportError& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw Unreachable(failure);
  // Once the transport is open, a TransportError means the peer closed mid-handshake. That becomes
  // a ClientError naming peer.who, not Unreachable, so connect stops instead of trying other
  // addresses.
  try {
    if (version == 2) co_return co_await handshake2(transport, target, name, caps);
    co_return co_await handshake1(transport, target, name, caps);
  } catch (const TransportError& e) {
    failure = e.what();
  }
  throw ClientError(peer.who + " closed the connection during the handshake (" + failure + ")");
}

}  // namespace

asio::awaitable<std::shared_ptr<ClientConnection>> ClientConnection::connect(
    asio::any_io_executor executor, PairingTarget target, std::string name,
    std::vector<std::string> caps) {
  if (target.addresses.empty()) throw ClientError("no address to connect to");
  std::string failures;
  for (const std::string& address : target.addresses) {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    const std::string where = host + ":" + std::to_string(target.port);
    const Peer peer{"ws://" + where + "/", "client", "the host at " + where, 5};
    // An Unreachable error is recorded and the loop moves on. Any other ClientError, such as a
    // wrong key, leaves connect at once.
    try {
      co_return co_await dialAndGreet(executor, peer, target, name, caps, firstVersion(target));
    } catch (const Unreachable& e) {
      failures += (failures.empty() ? "" : "; ") + where + ": " + e.what();
      continue;
    } catch (const VersionRefused&) {
      // A pinned version rethrows. With the default (0), control falls through to a fresh dial of
      // the same peer in version 1.
      if (target.handshake != 0) throw;
    }
    // An older host: it closed the connection after its answer; version 1 on a new one.
    co_return co_await dialAndGreet(executor, peer, target, name, caps, 1);
  }
  // Reached only when every address was unreachable. `failures` lists each as "where: reason",
  // joined by "; ".
  throw ClientError("couldn't reach the host (" + failures + ")");
}

asio::awaitable<std::shared_ptr<ClientConnection>> ClientConnection::connectUrl(
    asio::any_io_executor executor, std::string url, PairingTarget target, std::string name,
    std::vector<std::string> caps) {
  // The relay gets a 15 s open timeout, against 5 s for a direct address. VersionRefused is not
  // caught here, so the caller retries with a new URL.
  const Peer peer{std::move(url), "relay", "the relay", 15};
  try {
    co_return co_await dialAndGreet(executor, peer, target, name, caps, firstVersion(target));
  } catch (const Unreachable& e) {
    throw ClientError("couldn't reach the relay (" + std::string(e.what()) + ")");
  }
}

ClientConnection::ClientConnection(std::shared_ptr<WebSocketTransport> transport,
                                   std::shared_ptr<SecureChannel> channel)
    : transport_(std::move(transport)), channel_(std::move(channel)) {}

void ClientConnection::send(const json::object& command) {
  // Tag byte 0x01 marks a JSON message. next() reads the same tag for host JSON and 0x02 for
  // frames.
  const std::string plaintext = "\x01" + protocol::serializeMessage(command);
  transport_->queueBinary(channel_->seal(asBytes(plaintext)), nullptr);
}

asio::awaitable<HostMessage> ClientConnection::next() {
  for (;;) {
    const auto message = co_await transport_->receiveFrame();
    if (message.kind != WebSocketMessage::Kind::data) continue;
    // Frames that are not data, and an empty opened result, are skipped without ending the loop.
    const Bytes plain = channel_->open(message.data);
    if (plain.empty()) continue;
    HostMessage out;
    if (plain[0] == 0x01) {
      // This parse has no error_code, so invalid JSON throws out of next() instead of being
      // skipped.
      json::value value = json::parse(asText(ByteView(plain).subspan(1)));
      if (!value.is_object()) continue;
      out.json = std::move(value.get_object());
      co_return out;
    }
    // Frame layout is 0x02, a 4-byte big-endian header length, the JSON header, then the payload.
    // For example, 02 00 00 00 0A gives length 10, the header as bytes 5 to 14 and the payload
    // from byte 15 on.
    if (plain[0] == 0x02 && plain.size() >= 5) {
      const std::size_t length = std::size_t{plain[1]} << 24 | std::size_t{plain[2]} << 16 |
                                 std::size_t{plain[3]} << 8 | plain[4];
      // A header length that runs past the end drops the message. Any other tag, or a 0x02 message
      // shorter than 5 bytes, also loops to the next frame.
      if (5 + length > plain.size()) continue;
      json::value header = json::parse(asText(ByteView(plain).subspan(5, length)));
      if (!header.is_object()) continue;
      out.frame = true;
      out.json = std::move(header.get_object());
      out.payload.assign(plain.begin() + 5 + static_cast<std::ptrdiff_t>(length), plain.end());
      co_return out;
    }
  }
}

void ClientConnection::close() { transport_->close(); }

}  // namespace nimbrel
