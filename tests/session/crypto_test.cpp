/*
 * Pins hkdfSha256 and proof to fixed hex vectors: each test decodes the vectors' inputs, computes
 * the value under test and compares its hex encoding with the expected string.
 */
#include "session/crypto.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "session/vectors.hpp"

namespace nimbrel {
namespace {

// value() throws on text that is not valid hex, which fails the test rather than going on with
// empty bytes.
Bytes hex(const char* text) { return hexDecode(text).value(); }

TEST(KeySchedule, MatchesIndependentReference) {
  Bytes salt = hex(test::vectors::kClientNonce);
  const Bytes sn = hex(test::vectors::kServerNonce);
  // The salt is the client nonce followed by the server nonce; the two directions differ only in
  // the info label.
  salt.insert(salt.end(), sn.begin(), sn.end());
  const Bytes key = hex(test::vectors::kPairingKey);
  EXPECT_EQ(hexEncode(hkdfSha256(key, salt, "vf1 c2s", 32)), test::vectors::kClientToHostKey);
  EXPECT_EQ(hexEncode(hkdfSha256(key, salt, "vf1 s2c", 32)), test::vectors::kHostToClientKey);
}

TEST(Proof, MatchesIndependentReferenceForBothRoles) {
  const Bytes key = hex(test::vectors::kPairingKey);
  const Bytes cn = hex(test::vectors::kClientNonce);
  const Bytes sn = hex(test::vectors::kServerNonce);
  EXPECT_EQ(hexEncode(proof(key, "client", cn, sn)), test::vectors::kClientProof);
  EXPECT_EQ(hexEncode(proof(key, "server", cn, sn)), test::vectors::kServerProof);
}

}  // namespace
}  // namespace nimbrel
