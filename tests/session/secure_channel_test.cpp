/*
 * Checks SecureChannel against fixed reference vectors, against a peer in the client role, and
 * against broken input. A channel built without a role acts as the host, and the same key and
 * nonces with Role::client give its peer, so a message sealed by one opens on the other. Each
 * sealed message begins with an 8-byte big-endian counter, which the tests read directly and set
 * through SecureChannelTestAccess. The receiver accepts only the next counter in sequence, so the
 * order of opens matters throughout.
 */
#include "session/secure_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/encoding.hpp"
#include "session/crypto.hpp"
#include "session/vectors.hpp"

namespace nimbrel {

// Writes both private counters directly, so a test can put a channel at any vector's counter
// without sealing that many messages first.
struct SecureChannelTestAccess {
  static void setCounters(SecureChannel& channel, std::uint64_t send, std::uint64_t recv) {
    channel.sendCounter_ = send;
    channel.recvCounter_ = recv;
  }
};

namespace {

namespace v = test::vectors;

// The vectors are fixed hex text, so the decode result is unwrapped without a check.
Bytes hex(const char* text) { return hexDecode(text).value(); }

// Built with the default role; every test uses it as the host side.
SecureChannel referenceChannel() {
  return SecureChannel(hex(v::kPairingKey), hex(v::kClientNonce), hex(v::kServerNonce));
}

// Same key and nonces as the host, so the two channels derive matching keys with the directions
// swapped.
SecureChannel clientChannel() {
  return SecureChannel(hex(v::kPairingKey), hex(v::kClientNonce), hex(v::kServerNonce),
                       SecureChannel::Role::client);
}

// Reads bytes 0..7 big-endian: a message starting 00 00 00 00 00 00 01 02 gives 258. The message
// needs at least 8 bytes.
std::uint64_t counterOf(const Bytes& message) {
  std::uint64_t c = 0;
  for (int i = 0; i < 8; ++i) c = c << 8 | message[i];
  return c;
}

// Returns the kind of the ChannelError that open throws. If open succeeds, the test is already
// marked failed, and tooShort is returned only so the caller has a value.
ChannelError::Kind openError(SecureChannel& channel, ByteView message) {
  try {
    channel.open(message);
  } catch (const ChannelError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "open accepted the message";
  return ChannelError::Kind::tooShort;
}

TEST(SecureChannel, SealsAndOpensLikeTheIndependentReference) {
  const Bytes plaintext = toBytes(v::kPlaintext);
  for (const v::Sealed& sealed : v::kSealed) {
    SecureChannel channel = referenceChannel();
    // Both counters start at the vector's counter, so seal stamps it and open expects it.
    SecureChannelTestAccess::setCounters(channel, sealed.counter, sealed.counter);
    EXPECT_EQ(hexEncode(channel.seal(plaintext)), sealed.hostToClient) << sealed.counter;
    EXPECT_EQ(channel.open(hex(sealed.clientToHost)), plaintext);
    EXPECT_EQ(channel.sendCounter(), sealed.counter + 1);
    EXPECT_EQ(channel.recvCounter(), sealed.counter + 1);

    SecureChannel client = clientChannel();
    SecureChannelTestAccess::setCounters(client, sealed.counter, sealed.counter);
    EXPECT_EQ(hexEncode(client.seal(plaintext)), sealed.clientToHost) << sealed.counter;
    EXPECT_EQ(client.open(hex(sealed.hostToClient)), plaintext);
  }
}

// The downstream text grows from empty at i = 0 to 4000 bytes at i = 4, so an empty message is
// also exchanged mid-stream.
TEST(SecureChannel, ExchangesMessagesBothWaysWithAClientPeer) {
  SecureChannel host = referenceChannel();
  SecureChannel client = clientChannel();
  for (int i = 0; i < 5; ++i) {
    const std::string up = "\x01{\"t\":\"move\",\"i\":" + std::to_string(i) + "}";
    EXPECT_EQ(asText(host.open(client.seal(asBytes(up)))), up);
    const std::string down(static_cast<std::size_t>(i) * 1000, static_cast<char>('a' + i));
    EXPECT_EQ(asText(client.open(host.seal(asBytes(down)))), down);
  }
}

TEST(SecureChannel, EmptyPlaintextIsTwentyFourBytes) {
  SecureChannel host = referenceChannel();
  SecureChannel client = clientChannel();
  const Bytes sealed = host.seal({});
  // 24 bytes are the 8 counter bytes plus 16 more; with no plaintext, nothing else is added.
  EXPECT_EQ(sealed.size(), 24u);
  EXPECT_EQ(client.open(sealed), Bytes{});
  EXPECT_EQ(host.open(client.seal({})), Bytes{});
}

TEST(SecureChannel, RejectsShortReplayedAndSkippedMessagesWithoutAdvancing) {
  SecureChannel host = referenceChannel();
  SecureChannel client = clientChannel();
  // These carry counters 0, 1 and 2 in that order.
  const Bytes first = client.seal(asBytes("one"));
  const Bytes second = client.seal(asBytes("two"));
  const Bytes third = client.seal(asBytes("three"));

  // One byte under the 24-byte minimum for an empty message.
  EXPECT_EQ(openError(host, Bytes(23, 0)), ChannelError::Kind::tooShort);
  // The host waits for counter 0, so counter 1 is refused, and recvCounter stays at 0.
  EXPECT_EQ(openError(host, second), ChannelError::Kind::badCounter);  // gap
  EXPECT_EQ(host.recvCounter(), 0u);
  EXPECT_EQ(asText(host.open(first)), "one");
  EXPECT_EQ(openError(host, first), ChannelError::Kind::badCounter);  // replay
  EXPECT_EQ(openError(host, third), ChannelError::Kind::badCounter);  // gap
  EXPECT_EQ(asText(host.open(second)), "two");
  EXPECT_EQ(asText(host.open(third)), "three");
}

// Every bit after the 8 counter bytes is flipped in turn. Flipping a counter bit would give
// badCounter instead, which is why bit 64 is the start. No failed open may advance recvCounter, or
// the untouched message would then be refused.
TEST(SecureChannel, AnyFlippedBitFailsAuthenticationAndTheTrueMessageStillOpens) {
  SecureChannel host = referenceChannel();
  SecureChannel client = clientChannel();
  const Bytes message = client.seal(asBytes("\x01{\"t\":\"click\"}"));
  for (std::size_t bit = 8 * 8; bit < message.size() * 8; ++bit) {  // ciphertext and tag
    Bytes flipped = message;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_EQ(openError(host, flipped), ChannelError::Kind::decryptFailed) << "bit " << bit;
  }
  EXPECT_EQ(host.recvCounter(), 0u);
  EXPECT_EQ(asText(host.open(message)), "\x01{\"t\":\"click\"}");
}

// One flipped bit in either nonce changes what a channel seals. A host with a different server
// nonce cannot authenticate a message from a client built with the original one.
TEST(SecureChannel, KeysDependOnBothNonces) {
  const Bytes key = hex(v::kPairingKey);
  Bytes otherServerNonce = hex(v::kServerNonce);
  otherServerNonce[15] ^= 1;
  Bytes otherClientNonce = hex(v::kClientNonce);
  otherClientNonce[0] ^= 1;
  SecureChannel reference = referenceChannel();
  SecureChannel newServerNonce(key, hex(v::kClientNonce), otherServerNonce);
  SecureChannel newClientNonce(key, otherClientNonce, hex(v::kServerNonce));
  const Bytes sealed = reference.seal(asBytes("same"));
  EXPECT_NE(newServerNonce.seal(asBytes("same")), sealed);
  EXPECT_NE(newClientNonce.seal(asBytes("same")), sealed);
  EXPECT_EQ(openError(newServerNonce, clientChannel().seal(asBytes("x"))),
            ChannelError::Kind::decryptFailed);
}

// Four threads make 2000 seals on one channel. Within each thread, the counters must rise. Once
// all are sorted, they must be exactly 0..1999 with no gap or duplicate, because the client opens
// them only in strict sequence.
TEST(SecureChannel, ConcurrentSealsGetDistinctIncreasingCounters) {
  SecureChannel host = referenceChannel();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<Bytes>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) sealed[t].push_back(host.seal(asBytes("payload")));
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<Bytes> all;
  for (const auto& perThread : sealed) {
    for (std::size_t i = 1; i < perThread.size(); ++i) {
      EXPECT_LT(counterOf(perThread[i - 1]), counterOf(perThread[i]));
    }
    all.insert(all.end(), perThread.begin(), perThread.end());
  }
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return counterOf(a) < counterOf(b); });
  SecureChannel client = clientChannel();
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(counterOf(all[i]), i);
    ASSERT_EQ(client.open(all[i]), toBytes("payload"));
  }
}

}  // namespace
}  // namespace nimbrel
