/*
 * Drives the host's admitClient handshake end to end over real WebSocket connections to a loopback
 * HostHarness, and unit-tests AuthLimiter's delays. Each test builds a Script coroutine that plays
 * the client; runClient opens a transport, runs the script, then records every text reply and how
 * long the host took to reply and to close. The harness queues one outcome per connection, empty
 * for a rejection, which tests take with hostResult. log_ captures the host's rejection lines for
 * exact comparison.
 */
#include "session/handshake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "net/direct_server.hpp"
#include "net/websocket_transport.hpp"
#include "session/crypto.hpp"
#include "session/host_harness.hpp"
#include "session/noise.hpp"
#include "support/io_runner.hpp"
#include "support/log_capture.hpp"

namespace nimbrel {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::IoRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The clock is injected, so the limiter sees only `now`. Delays grow by 0.5 s for each failure
// still within the last minute: 0.5, 1.0, 1.5. After 61 s the delay is back to 0.5. Twenty-five
// more failures at one instant would reach 13.5 s at that rate, so the final 10.0 shows the delay
// is capped.
TEST(AuthLimiter, DelaysGrowWithinAMinuteAndAgeOut) {
  double now = 1000;
  AuthLimiter limiter([&] { return now; });
  EXPECT_EQ(limiter.recordFailure(), 0.5);
  now += 10;
  EXPECT_EQ(limiter.recordFailure(), 1.0);
  now += 10;
  EXPECT_EQ(limiter.recordFailure(), 1.5);
  now += 61;  // all three have aged out
  EXPECT_EQ(limiter.recordFailure(), 0.5);
  for (int i = 0; i < 25; ++i) limiter.recordFailure();
  EXPECT_EQ(limiter.recordFailure(), 10.0);
}

// What a client saw: every text reply, and when the host closed the connection.
struct ClientView {
  // Each text frame parsed as a JSON object, in arrival order; binary frames are not kept, though
  // scripts may push their own replies here.
  std::vector<json::object> replies;
  // Time from the end of the script to the first frame of any kind; stays -1 if none arrives.
  double firstReplyAfterLastSend = -1;  // seconds
  // Time from the last frame, or from the script's end if none came, to the TransportError that
  // ends reading; stays -1 if reading never ended that way.
  double closeAfterLastReply = -1;
};

class HandshakeTest : public ::testing::Test {
 protected:
  // Guards every test against a harness whose server has no port.
  void SetUp() override { ASSERT_NE(host_.port(), 0); }

  // Blocks until the host records its next handshake outcome, which is empty for a rejection; the
  // harness throws if none comes within 20 s.
  std::optional<HandshakeResult> hostResult() { return host_.nextResult(); }

  // Runs `script` as the client, then reads replies until the host closes.
  using Script = std::function<asio::awaitable<void>(std::shared_ptr<WebSocketTransport>,
                                                     ClientView&)>;
  // The transport and script are passed as the coroutine's parameters, so its frame holds its own
  // copies across suspensions. Timing starts only after the script ends, so the recorded delays
  // measure the host's response to the client's last message.
  ClientView runClient(Script script) {
    auto transport = WebSocketTransport::dial(
        io_.executor(), host_.url(), "client");
    return io_.run([](std::shared_ptr<WebSocketTransport> t, Script s) -> asio::awaitable<ClientView> {
      ClientView view;
      co_await t->open(5);
      co_await s(t, view);
      double sent = uptimeSeconds();
      double lastReply = sent;
      // Reading goes on until the host closes; the TransportError that ends the loop is the
      // expected exit, not a failure.
      try {
        for (;;) {
          const auto message = co_await t->receiveFrame();
          lastReply = uptimeSeconds();
          // Only the first frame after the script counts, whether binary or text.
          if (view.firstReplyAfterLastSend < 0) view.firstReplyAfterLastSend = lastReply - sent;
          if (message.kind == WebSocketMessage::Kind::text) {
            view.replies.push_back(json::parse(message.text).as_object());
          }
        }
      } catch (const TransportError&) {
        view.closeAfterLastReply = uptimeSeconds() - lastReply;
      }
      co_return view;
    }(transport, script));
  }

  // How the host's log names a message over the limit (the WebSocket stack's words).
  static constexpr const char* kTooBig =
      "The WebSocket message exceeded the locally configured limit";

  // A hello whose "caps" array makes it `bytes` long.
  static std::string oversizedHello(std::size_t bytes) {
    json::object message = hello(randomBytes(16));
    json::array caps;
    while (json::serialize(message).size() + 8 * caps.size() < bytes) caps.push_back("patch");
    // Each "patch" entry adds 8 serialized bytes (quotes, five letters, comma), the 8 per entry
    // the loop counts; assigning replaces the hello's own two caps, so the result lands within a
    // few bytes of `bytes`.
    message["caps"] = std::move(caps);
    return json::serialize(message);
  }

  // The version parameter lets rejection cases build otherwise well-formed hellos with versions 2
  // and 3.
  static json::object hello(const Bytes& nonce, int version = 1) {
    return {{"t", "hello"}, {"v", version}, {"cn", base64Encode(nonce)}, {"name", "Test phone"},
            {"caps", json::array{"patch", "heic"}}};
  }

  // Takes the next frame as a JSON object; parse or as_object throws on anything else, which fails
  // the calling coroutine.
  static asio::awaitable<json::object> readJson(std::shared_ptr<WebSocketTransport> t) {
    const auto message = co_await t->receiveFrame();
    co_return json::parse(message.text).as_object();
  }

  // Hello, challenge, then an auth message made by `auth` from the client and server nonces.
  Script authWith(std::function<json::object(const Bytes& cn, const Bytes& sn)> auth) {
    // `auth` is captured by value because the script runs after authWith has returned.
    return [auth](std::shared_ptr<WebSocketTransport> t, ClientView& view) -> asio::awaitable<void> {
      const Bytes cn = randomBytes(16);
      t->send(json::serialize(hello(cn)));
      json::object challenge = co_await readJson(t);
      // The challenge is kept so tests can inspect it; the rejection test strips it before
      // comparing.
      view.replies.push_back(challenge);
      // A nonce that does not decode becomes empty bytes instead of throwing, so the auth step
      // still runs and the host decides.
      const Bytes sn = base64Decode(challenge.at("sn").as_string()).value_or(Bytes{});
      t->send(json::serialize(auth(cn, sn)));
    };
  }

  // A version 2 hello: Noise message 1 under `key` for host `hostID`, carrying `payload`.
  static std::string hello2(NoiseHandshake& noise, std::string_view payload) {
    // writeMessage advances `noise`, so the same object must later read the host's reply.
    return json::serialize(json::object{
        {"t", "hello"}, {"v", 2}, {"m", base64Encode(noise.writeMessage(asBytes(payload)))}});
  }
  // The prologue binds the handshake to a host ID; a hello built for another ID is refused by this
  // host.
  static NoiseHandshake initiator(const Bytes& key, const std::string& hostID = kHostID) {
    return NoiseHandshake(NoiseHandshake::Role::initiator, key,
                          asBytes(version2Prologue(hostID)));
  }
  Script sendHello2(Bytes key, std::string hostID, std::string payload) {
    // A fresh handshake state is built each time the script runs.
    return [key, hostID, payload](auto t, ClientView&) -> asio::awaitable<void> {
      NoiseHandshake noise(initiator(key, hostID));
      t->send(hello2(noise, payload));
      co_return;
    };
  }

  static constexpr const char* kHostID = test::HostHarness::kHostID;
  // log_ is constructed first and destroyed last, so it spans the whole life of the host.
  test::LogCapture log_;
  // The limiter is declared before settings_, which points at it, and settings_ before host_,
  // which keeps a reference to it; io_ and key_ refer into host_ and are valid only while it
  // lives.
  AuthLimiter limiter_;
  HandshakeSettings settings_{10.0, &limiter_};
  test::HostHarness host_{settings_};
  IoRunner& io_ = host_.io();
  const Bytes& key_ = host_.key();
};

TEST_F(HandshakeTest, GoodKeyIsWelcomedAndBothSidesShareTheChannel) {
  Bytes clientNonce, serverNonce;
  // Records both nonces so the test can later build the client's own SecureChannel and the
  // expected server proof.
  Script authenticate = authWith([&](const Bytes& cn, const Bytes& sn) {
    clientNonce = cn;
    serverNonce = sn;
    return json::object{{"t", "auth"}, {"proof", base64Encode(proof(key_, "client", cn, sn))}};
  });
  // The host keeps an admitted connection open: take the welcome; once authenticated, the
  // client may send large messages (the host echoes one back); then hang up.
  Bytes echoed;
  const ClientView view = runClient([&](auto t, ClientView& v) -> asio::awaitable<void> {
    co_await authenticate(t, v);
    v.replies.push_back(co_await readJson(t));
    // 1 MiB of 0x5a, far beyond the sizes refused before authentication, shows the limit is lifted
    // once the client is admitted.
    co_await t->sendAndWait(Bytes(1 << 20, 0x5a));
    const WebSocketMessage echo = co_await t->receiveFrame();
    echoed = echo.data;
    // Closing ends the host's echo loop, which in turn ends runClient's read loop.
    t->close();
  });
  EXPECT_EQ(echoed, Bytes(1 << 20, 0x5a));
  ASSERT_EQ(view.replies.size(), 2u);
  const json::object& challenge = view.replies[0];
  EXPECT_EQ(challenge.at("t"), "challenge");
  EXPECT_EQ(challenge.at("v"), 1);
  EXPECT_EQ(challenge.at("hid"), kHostID);
  EXPECT_EQ(serverNonce.size(), 16u);
  const json::object& welcome = view.replies[1];
  EXPECT_EQ(welcome.at("t"), "welcome");
  const Bytes serverProof = base64Decode(welcome.at("proof").as_string()).value();
  // The welcome carries the server-role proof, which differs from the client-role one under the
  // same key and nonces, so the two roles cannot be swapped.
  EXPECT_EQ(serverProof, proof(key_, "server", clientNonce, serverNonce));
  EXPECT_NE(serverProof, proof(key_, "client", clientNonce, serverNonce));

  auto result = hostResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->hello.at("name"), "Test phone");
  // Built from the same key and nonces on the client side, it must open what the host's channel
  // seals, and the reverse.
  SecureChannel client(key_, clientNonce, serverNonce, SecureChannel::Role::client);
  EXPECT_EQ(asText(client.open(result->channel->seal(toBytes("\x01{}")))), "\x01{}");
  EXPECT_EQ(asText(result->channel->open(client.seal(toBytes("\x01[]")))), "\x01[]");
  // An admitted connection logs nothing.
  EXPECT_TRUE(log_.lines().empty());
}

// Version 2: one message each way; name and caps arrive authenticated, and the channel runs on
// the keys the Noise handshake split into, the client's first.
TEST_F(HandshakeTest, Version2IsWelcomedInOneRoundTripAndTheChannelUsesItsKeys) {
  // One initiator object writes the hello and later reads the welcome, since the handshake state
  // carries from one step to the next.
  NoiseHandshake noise = initiator(key_);
  Bytes echoed;
  std::optional<NoiseHandshake::Keys> keys;
  const ClientView view = runClient([&](auto t, ClientView& v) -> asio::awaitable<void> {
    t->send(hello2(noise, R"({"name":"Test phone","caps":["patch","heic"]})"));
    v.replies.push_back(co_await readJson(t));
    const auto second = base64Decode(v.replies.back().at("m").as_string());
    // keys is set only when the welcome's message decodes and its payload is exactly {}; otherwise
    // the assertion below reports it.
    if (second && noise.readMessage(*second) == toBytes("{}")) keys = noise.split();
    co_await t->sendAndWait(Bytes(1 << 20, 0x5a));  // large messages once authenticated
    const WebSocketMessage echo = co_await t->receiveFrame();
    echoed = echo.data;
    t->close();
  });
  ASSERT_EQ(view.replies.size(), 1u);
  EXPECT_EQ(view.replies[0].at("t"), "welcome");
  EXPECT_EQ(view.replies[0].at("v"), 2);
  ASSERT_TRUE(keys) << "the welcome's message did not verify";
  EXPECT_EQ(echoed, Bytes(1 << 20, 0x5a));

  auto result = hostResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->version, 2);
  EXPECT_EQ(result->hello.at("name"), "Test phone");
  EXPECT_EQ(result->hello.at("caps"), (json::array{"patch", "heic"}));
  // On the client the first key is initiatorToResponder; the noise tests build the host's channel
  // with the pair in the opposite order.
  SecureChannel client({keys->initiatorToResponder, keys->responderToInitiator});
  EXPECT_EQ(asText(client.open(result->channel->seal(toBytes("\x01{}")))), "\x01{}");
  EXPECT_EQ(asText(result->channel->open(client.seal(toBytes("\x01[]")))), "\x01[]");
  EXPECT_TRUE(log_.lines().empty());
}

// Once the key has used version 2, a version 1 hello would give up forward secrecy: it is
// answered as an unsupported version (what an older client understands), and version 2 goes on.
TEST_F(HandshakeTest, Version1IsRefusedOnceTheKeyHasUsedVersion2) {
  // The harness holds settings_ by reference, so the change applies to connections made from here
  // on.
  settings_.refuseVersion1 = true;
  const ClientView refused = runClient([](auto t, ClientView&) -> asio::awaitable<void> {
    t->send(json::serialize(hello(randomBytes(16))));
    co_return;
  });
  // The client gets the same version error as an unknown version would, while only the log gives
  // the real reason.
  ASSERT_EQ(refused.replies.size(), 1u);
  EXPECT_EQ(refused.replies[0].at("code"), "version");
  EXPECT_THAT(log_.lines().back(),
              HasSubstr("version 1 hello for a pairing key that has used version 2"));

  // The same pairing key is still accepted through version 2 after the refusal.
  NoiseHandshake noise = initiator(key_);
  const ClientView welcomed = runClient([&](auto t, ClientView& v) -> asio::awaitable<void> {
    t->send(hello2(noise, "{}"));
    v.replies.push_back(co_await readJson(t));
    t->close();
  });
  ASSERT_EQ(welcomed.replies.size(), 1u);
  EXPECT_EQ(welcomed.replies[0].at("t"), "welcome");
}

TEST_F(HandshakeTest, RejectionsAnswerWithTheirErrorLogAndClose) {
  // Shortens the host's wait for a message so the silence case is cancelled quickly.
  settings_.receiveTimeout = 0.5;
  const json::object versionError{
      {"t", "error"}, {"code", "version"}, {"msg", "Unsupported protocol version"}};
  const json::object authError{
      {"t", "error"}, {"code", "auth"}, {"msg", "Pairing key rejected. Re-pair this device."}};
  auto sendText = [](std::string text) -> Script {
    return [text](auto t, ClientView&) -> asio::awaitable<void> {
      t->send(text);
      co_return;
    };
  };
  // Each case gives a client script, the error replies expected after any challenge, and the
  // reason that must end the host's log line.
  const struct {
    const char* label;
    Script script;
    std::vector<json::object> replies;  // after the challenge, if any
    const char* reason;
  } cases[] = {
      {"hello v 3", sendText(json::serialize(hello(randomBytes(16), 3))), {versionError},
       "bad hello"},
      {"v 2 without its message", sendText(json::serialize(hello(randomBytes(16), 2))), {},
       "bad handshake message"},
      {"v 2 message cut short",
       sendText(R"({"t":"hello","v":2,"m":")" + base64Encode(Bytes(47, 1)) + "\"}"), {},
       "bad handshake message"},
      {"v 2 under another key", sendHello2(randomBytes(32), kHostID, "{}"), {authError},
       "authentication failed"},
      {"v 2 meant for another host", sendHello2(key_, "0123456789abcdee", "{}"), {authError},
       "authentication failed"},
      {"v 2 payload not an object", sendHello2(key_, kHostID, "[1]"), {},
       "the hello's payload is not a JSON object"},
      {"not a hello", sendText(R"({"t":"auth","v":1})"), {versionError}, "bad hello"},
      {"15-byte nonce", sendText(json::serialize(hello(randomBytes(15)))), {}, "bad nonce"},
      {"17-byte nonce", sendText(json::serialize(hello(randomBytes(17)))), {}, "bad nonce"},
      {"nonce with whitespace",
       sendText(R"({"t":"hello","v":1,"cn":"AAAAAAAAAAAAAAAAAAAAAA== "})"), {}, "bad nonce"},
      {"binary first",
       [](auto t, ClientView&) -> asio::awaitable<void> {
         // A binary frame where a JSON text hello is expected.
         Bytes payload{1, 2};
         co_await t->sendAndWait(std::move(payload));
       },
       {}, "expected a JSON text frame"},
      {"JSON that is not an object", sendText("[1,2]"), {}, "expected a JSON text frame"},
      {"wrong proof", authWith([](const Bytes&, const Bytes&) {
         // A random 32-byte proof has the right form but not the right value.
         return json::object{{"t", "auth"}, {"proof", base64Encode(randomBytes(32))}};
       }), {authError}, "authentication failed"},
      {"Auth in the wrong case", authWith([this](const Bytes& cn, const Bytes& sn) {
         // A correct proof under the type "Auth" is refused, so the message type is compared case
         // by case.
         return json::object{{"t", "Auth"}, {"proof", base64Encode(proof(key_, "client", cn, sn))}};
       }), {authError}, "authentication failed"},
      {"proof not Base64", authWith([](const Bytes&, const Bytes&) {
         // Not Base64 at all, yet answered with the same auth error as a wrong proof.
         return json::object{{"t", "auth"}, {"proof", "not base64!"}};
       }), {authError}, "authentication failed"},
      {"silence", [](auto, ClientView&) -> asio::awaitable<void> { co_return; }, {},
       "cancelled"},
      // A stranger's messages are small and shallow: a big or deep hello is refused before
      // the host holds it, or before the parser goes deep (the close code a raw peer sees is
      // checked against the real host).
      {"hello of 9 KiB", sendText(oversizedHello(9 << 10)), {}, kTooBig},
      {"auth of 9 KiB", [](auto t, ClientView& view) -> asio::awaitable<void> {
         // A valid hello first, so the oversized message arrives at the auth step.
         t->send(json::serialize(hello(randomBytes(16))));
         view.replies.push_back(co_await readJson(t));
         // Sent in place of the auth message, sized to fail the limit on the host's second read.
         t->send(oversizedHello(9 << 10));
       }, {}, kTooBig},
      {"hello nested 9 deep",
       sendText(R"({"t":"hello","v":1,"cn":"AAAAAAAAAAAAAAAAAAAAAA==","x":[[[[[[[[1]]]]]]]]})"),
       {}, "too deep"},
  };
  // Every case uses a fresh connection to the same host, so log lines are counted relative to the
  // count before the case.
  for (const auto& c : cases) {
    const std::size_t logged = log_.lines().size();
    ClientView view = runClient(c.script);
    // Scripts that got as far as a challenge record it; the cases list only the replies that
    // follow.
    if (!view.replies.empty() && view.replies.front().at("t") == "challenge") {
      view.replies.erase(view.replies.begin());
    }
    EXPECT_EQ(view.replies, c.replies) << c.label;
    EXPECT_GE(view.closeAfterLastReply, 0) << c.label << ": the host never closed";
    if (!c.replies.empty()) {
      // A rejection that answers waits before closing; 0.15 leaves timing slack under the 0.2 s
      // the message names.
      EXPECT_GE(view.closeAfterLastReply, 0.15) << c.label << ": closed before the 0.2 s pause";
    }
    // Taking the empty outcome here keeps later cases' outcomes in order in the harness's queue.
    EXPECT_FALSE(hostResult().has_value()) << c.label;
    const auto lines = log_.lines();
    // Each rejection writes exactly one log line.
    ASSERT_EQ(lines.size(), logged + 1) << c.label;
    EXPECT_EQ(lines.back(), std::string("rejected direct:127.0.0.1 connection: ") + c.reason)
        << c.label;
  }
}

// The parser's own wording is not pinned, only that some reason follows the prefix.
TEST_F(HandshakeTest, MalformedJsonIsRejectedWithTheParsersError) {
  runClient([](auto t, ClientView&) -> asio::awaitable<void> {
    t->send("{\"t\": \"hello\",");
    co_return;
  });
  EXPECT_FALSE(hostResult().has_value());
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0], HasSubstr("rejected direct:127.0.0.1 connection: "));
  EXPECT_GT(log_.lines()[0].size(), std::string("rejected direct:127.0.0.1 connection: ").size());
}

TEST_F(HandshakeTest, WrongProofsAreAnsweredAfterGrowingDelays) {
  auto wrong = authWith([](const Bytes&, const Bytes&) {
    return json::object{{"t", "auth"}, {"proof", base64Encode(randomBytes(32))}};
  });
  // The fixture's limiter counts failures across connections, so three wrong proofs in a row, well
  // inside a minute, are answered after 0.5, 1.0 and 1.5 s, as in the AuthLimiter test.
  for (const double expected : {0.5, 1.0, 1.5}) {
    const ClientView view = runClient(wrong);
    // Allows the reply 0.05 s early and up to 0.5 s late.
    EXPECT_GE(view.firstReplyAfterLastSend, expected - 0.05);
    EXPECT_LT(view.firstReplyAfterLastSend, expected + 0.5);
    EXPECT_FALSE(hostResult().has_value());
  }
}

}  // namespace
}  // namespace nimbrel
