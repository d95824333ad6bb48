/*
 * Tests NoiseHandshake against the published NNpsk0 vectors read from a file, and checks that it
 * refuses mismatched or altered messages, makes fresh keys each run and rejects calls out of turn.
 * A handshake goes initiator.writeMessage, responder.readMessage, responder.writeMessage,
 * initiator.readMessage, and only then complete() and split(). Refused messages return nullopt and
 * leave the handshake unable to go on, while calls out of order throw std::logic_error. The split
 * keys feed SecureChannel, whose sealed output is compared in its wire form.
 */
#include "session/noise.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "session/secure_channel.hpp"

namespace nimbrel {
namespace {

using Role = NoiseHandshake::Role;

// value() throws on bad hex, failing the test instead of continuing with empty bytes.
Bytes hex(const std::string& text) { return hexDecode(text).value(); }

// Copies the decoded bytes into the fixed-size array the handshake constructor takes as a set
// ephemeral key.
NoiseHandshake::Key keyOf(const std::string& text) {
  const Bytes bytes = hex(text);
  NoiseHandshake::Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The NNpsk0 cases of the published Noise test vectors, one map of "name=value" lines each.
std::vector<std::map<std::string, std::string>> vectors() {
  // The path comes from the NIMBREL_NOISE_VECTORS macro; a file that does not open yields no
  // cases, which the count check then reports.
  std::ifstream file(NIMBREL_NOISE_VECTORS);
  std::vector<std::map<std::string, std::string>> cases;
  std::map<std::string, std::string> current;
  for (std::string line; std::getline(file, line);) {
    // A blank or # line ends the current case; the emptiness check keeps runs of such lines from
    // adding empty cases.
    if (line.empty() || line[0] == '#') {
      if (!current.empty()) cases.push_back(std::move(current));
      current.clear();
      continue;
    }
    // The name is the text before the first '=' and the value is everything after it.
    const auto eq = line.find('=');
    current[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last case in the file has no separator after it.
  if (!current.empty()) cases.push_back(std::move(current));
  return cases;
}

// Both sides of each published case: the handshake messages byte for byte, and the split keys
// seal the two transport messages as published, in the channel's own wire form.
TEST(Noise, BothSidesReproduceThePublishedVectors) {
  const auto cases = vectors();
  ASSERT_EQ(cases.size(), 4u) << NIMBREL_NOISE_VECTORS;
  int withPrologue = 0;
  for (const auto& c : cases) {
    // Labels any failure with the case's first payload and its prologue.
    SCOPED_TRACE(c.at("msg_0_payload") + " / " + (c.count("prologue") ? c.at("prologue") : ""));
    ASSERT_EQ(c.at("handshake"), NoiseHandshake::kProtocolName);
    const Bytes psk = hex(c.at("preshared_key"));
    const Bytes prologue = c.count("prologue") ? hex(c.at("prologue")) : Bytes{};
    // Counted so the final check proves at least one case with a prologue was covered.
    withPrologue += !prologue.empty();
    // Fixed ephemeral keys from the vectors make both sides deterministic, so messages can be
    // compared byte for byte.
    NoiseHandshake initiator(Role::initiator, psk, prologue, keyOf(c.at("gen_init_ephemeral")));
    NoiseHandshake responder(Role::responder, psk, prologue, keyOf(c.at("gen_resp_ephemeral")));

    const Bytes first = initiator.writeMessage(hex(c.at("msg_0_payload")));
    EXPECT_EQ(hexEncode(first), c.at("msg_0_ciphertext"));
    EXPECT_EQ(responder.readMessage(first), hex(c.at("msg_0_payload")));
    const Bytes second = responder.writeMessage(hex(c.at("msg_1_payload")));
    EXPECT_EQ(hexEncode(second), c.at("msg_1_ciphertext"));
    EXPECT_EQ(initiator.readMessage(second), hex(c.at("msg_1_payload")));
    ASSERT_TRUE(initiator.complete() && responder.complete());
    // Both sides must end with the same transcript hash.
    EXPECT_EQ(initiator.handshakeHash(), responder.handshakeHash());

    const auto keys = initiator.split();
    const auto theirs = responder.split();
    EXPECT_EQ(keys.initiatorToResponder, theirs.initiatorToResponder);
    EXPECT_EQ(keys.responderToInitiator, theirs.responderToInitiator);
    // The two channels take the split keys in opposite orders, so each side's first key is the
    // other side's second.
    SecureChannel client({keys.initiatorToResponder, keys.responderToInitiator});
    SecureChannel host({theirs.responderToInitiator, theirs.initiatorToResponder});
    const Bytes up = client.seal(hex(c.at("msg_2_payload")));
    // The sealed wire form is eight zero bytes, sixteen hex zeros, followed by the published
    // ciphertext.
    EXPECT_EQ(hexEncode(up), "0000000000000000" + c.at("msg_2_ciphertext"));
    EXPECT_EQ(host.open(up), hex(c.at("msg_2_payload")));
    const Bytes down = host.seal(hex(c.at("msg_3_payload")));
    EXPECT_EQ(hexEncode(down), "0000000000000000" + c.at("msg_3_ciphertext"));
    EXPECT_EQ(client.open(down), hex(c.at("msg_3_payload")));
  }
  EXPECT_GT(withPrologue, 0);
}

// What a responder does with a first message it should not accept: nothing comes out, and
// the handshake cannot be carried on.
TEST(Noise, AFirstMessageFromAnotherKeyOrPrologueOrChangedInTransitIsRefused) {
  const Bytes psk(32, 7);
  const Bytes prologue = toBytes("nimbrel/2 0123456789abcdef");
  NoiseHandshake reference(Role::initiator, psk, prologue);
  const Bytes good = reference.writeMessage(toBytes(R"({"name":"phone"})"));

  // One bit in byte 3, inside the leading ephemeral key, and the top bit of the last byte, inside
  // the tag.
  Bytes flippedKey = good, flippedTag = good;
  flippedKey[3] ^= 1;
  flippedTag.back() ^= 0x80;
  const struct {
    const char* what;
    Bytes psk;
    std::string prologue;
    Bytes message;
  } cases[] = {
      {"another pairing key", Bytes(32, 8), "nimbrel/2 0123456789abcdef", good},
      {"another host's prologue", psk, "nimbrel/2 0123456789abcdee", good},
      {"the ephemeral key changed", psk, "nimbrel/2 0123456789abcdef", flippedKey},
      {"the tag changed", psk, "nimbrel/2 0123456789abcdef", flippedTag},
      {"cut short", psk, "nimbrel/2 0123456789abcdef",
       Bytes(good.begin(), good.begin() + NoiseHandshake::kMinMessageSize - 1)},
  };
  // Each refusal leaves the responder with no payload, not complete, and unable to write its
  // reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NoiseHandshake responder(Role::responder, c.psk, toBytes(c.prologue));
    EXPECT_EQ(responder.readMessage(c.message), std::nullopt);
    EXPECT_FALSE(responder.complete());
    EXPECT_THROW(responder.writeMessage({}), std::logic_error);
  }
  // The unaltered message under the right key and prologue is accepted, so each refusal above
  // comes from its one change.
  NoiseHandshake responder(Role::responder, psk, prologue);
  EXPECT_EQ(responder.readMessage(good), toBytes(R"({"name":"phone"})"));
}

// Fresh ephemeral keys: two sessions under one pairing key share no session key, which is
// what keeps a recorded session safe from whoever learns the key later.
TEST(Noise, EachHandshakeEndsWithKeysOfItsOwn) {
  const Bytes psk(32, 1);
  const Bytes prologue = toBytes("nimbrel/2 0123456789abcdef");
  // Without a set ephemeral key each handshake makes its own, so two runs under one key and
  // prologue end with different keys.
  auto run = [&] {
    NoiseHandshake initiator(Role::initiator, psk, prologue);
    NoiseHandshake responder(Role::responder, psk, prologue);
    // Only presence is checked; the empty first payload comes back as an empty but present result.
    EXPECT_TRUE(responder.readMessage(initiator.writeMessage({})));
    EXPECT_EQ(initiator.readMessage(responder.writeMessage(toBytes("{}"))), toBytes("{}"));
    const auto keys = initiator.split();
    EXPECT_NE(keys.initiatorToResponder, keys.responderToInitiator);
    return keys;
  };
  const auto a = run();
  const auto b = run();
  EXPECT_NE(a.initiatorToResponder, b.initiatorToResponder);
  EXPECT_NE(a.responderToInitiator, b.responderToInitiator);
}

// The host's answer cannot be changed on the way: any changed byte fails the client's check.
TEST(Noise, ASecondMessageChangedInTransitIsRefused) {
  const Bytes psk(32, 1);
  // Flips one bit at each of four positions in the reply, starting at its first byte.
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{49}}) {
    NoiseHandshake initiator(Role::initiator, psk, {});
    NoiseHandshake responder(Role::responder, psk, {});
    ASSERT_TRUE(responder.readMessage(initiator.writeMessage({})));
    Bytes reply = responder.writeMessage(toBytes("{}"));
    reply[at] ^= 1;
    EXPECT_EQ(initiator.readMessage(reply), std::nullopt) << "byte " << at;
    EXPECT_FALSE(initiator.complete());
  }
}

// Misuse throws instead of returning nullopt: the responder writing before it has read, the
// initiator reading before it has written, splitting before completion, and a 31-byte pre-shared
// key where the other tests use 32-byte ones.
TEST(Noise, MessagesOutOfTurnAndEarlySplitsAreRefused) {
  const Bytes psk(32, 1);
  NoiseHandshake initiator(Role::initiator, psk, {});
  NoiseHandshake responder(Role::responder, psk, {});
  EXPECT_THROW(responder.writeMessage({}), std::logic_error);
  EXPECT_THROW(initiator.readMessage(Bytes(48, 0)), std::logic_error);
  EXPECT_THROW(initiator.split(), std::logic_error);
  EXPECT_THROW(NoiseHandshake(Role::initiator, Bytes(31, 0), {}), std::invalid_argument);
}

}  // namespace
}  // namespace nimbrel
