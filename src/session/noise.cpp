/*
 * Runs one side of a two-message pre-shared-key handshake on OpenSSL. The constructor seeds the
 * hash h and the chaining key ck from the protocol name, mixes in the prologue and builds this
 * side's X25519 ephemeral key pair. writeMessage and readMessage then walk the same token
 * sequence, so both sides fold identical data into h and ck in identical order; any difference
 * (psk, prologue, a changed byte) makes the peer's AES-256-GCM tag fail. hkdf, seal and open are
 * the keyed primitives behind mixKey, encryptAndHash and decryptAndHash. Once both messages pass,
 * split derives the transport keys from ck.
 */
#include "session/noise.hpp"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <stdexcept>

#include "base/openssl_error.hpp"
#include "base/random.hpp"

namespace nimbrel {
namespace {

using Key = NoiseHandshake::Key;
constexpr std::size_t kKeySize = NoiseHandshake::kKeySize;
constexpr std::size_t kTagSize = NoiseHandshake::kTagSize;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Every OpenSSL failure inside the handshake becomes a runtime_error that names the step and
// carries the queued OpenSSL error text.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("Noise: ") + what + " failed: " + openSslError(what));
}

// A reported length other than 32 is treated as failure, so a returned Key is never only partly
// filled.
Key hmac(ByteView key, ByteView data) {
  Key out{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &length) ||
      length != out.size()) {
    fail("HMAC-SHA256");
  }
  return out;
}

// Noise's HKDF: two or three 32-byte outputs from the chaining key and `material`.
std::array<Key, 3> hkdf(const Key& chainingKey, ByteView material, int outputs) {
  // The extract step: temp is keyed by ck and covers the input material, and every output below is
  // an HMAC under temp.
  const Key temp = hmac(chainingKey, material);
  std::array<Key, 3> out{};
  std::uint8_t block[kKeySize + 1];
  block[0] = 1;
  out[0] = hmac(temp, ByteView(block, 1));
  // Each further output chains the previous one with its one-based index: out[1] = HMAC(temp,
  // out[0] || 0x02) and out[2] = HMAC(temp, out[1] || 0x03). With outputs of 2, out[0] and out[1]
  // are filled and out[2] stays zero.
  for (int i = 1; i < outputs; ++i) {
    std::copy(out[i - 1].begin(), out[i - 1].end(), block);
    block[kKeySize] = static_cast<std::uint8_t>(i + 1);
    out[i] = hmac(temp, ByteView(block, sizeof block));
  }
  return out;
}

// AES-256-GCM with Noise's nonce: four zero bytes and the counter, big-endian.
std::array<std::uint8_t, 12> nonceOf(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  // Fills bytes 11 down to 4 from the low end of n. For n = 0x0102, bytes 10 and 11 become 01 02
  // and the first ten bytes stay zero.
  for (int i = 11; i >= 4; --i, n >>= 8) nonce[i] = static_cast<std::uint8_t>(n);
  return nonce;
}

Bytes seal(const Key& key, std::uint64_t n, ByteView ad, ByteView plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto nonce = nonceOf(n);
  // The result is the ciphertext, as long as the plaintext, followed by the 16-byte tag.
  Bytes out(plaintext.size() + kTagSize);
  int length = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + plaintext.size()) != 1) {
    fail("AES-256-GCM");
  }
  return out;
}

std::optional<Bytes> open(const Key& key, std::uint64_t n, ByteView ad, ByteView sealed) {
  // A message too short to hold a tag is refused before any cipher work.
  if (sealed.size() < kTagSize) return std::nullopt;
  const std::size_t size = sealed.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto nonce = nonceOf(n);
  Bytes out(size);
  int length = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &length, sealed.data(), static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(sealed.data() + size)) != 1) {
    fail("AES-256-GCM");
  }
  // Only this final step checks the tag set above. Its failure comes from the peer's data and
  // yields nothing, while setup failures above still throw.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &length) != 1) return std::nullopt;
  return out;
}

}  // namespace

// Owns an OpenSSL X25519 key built from 32 raw private bytes and caches its public half, which
// goes on the wire as e.
struct NoiseHandshake::KeyPair {
  PkeyPtr key;
  Key publicKey{};

  explicit KeyPair(const Key& privateKey)
      : key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(),
                                         privateKey.size())) {
    std::size_t length = publicKey.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 ||
        length != publicKey.size()) {
      fail("X25519 key");
    }
  }

  // DH(this, remote); nothing for a remote key that gives no usable secret (a low-order
  // point, which OpenSSL refuses).
  std::optional<Key> agree(const Key& remote) const {
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()));
    // A remote key that OpenSSL cannot load at all gives nothing, just like one that derives no
    // secret.
    if (!peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    Key secret{};
    std::size_t length = secret.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
      openSslError("X25519");  // clears the queue: the peer's key is refused, not our failure
      return std::nullopt;
    }
    return secret;
  }
};

NoiseHandshake::NoiseHandshake(Role role, ByteView psk, ByteView prologue,
                               std::optional<Key> ephemeral)
    : role_(role) {
  static_assert(kProtocolName.size() == kKeySize, "the name is h itself, unhashed");
  // psk_ is a fixed 32-byte array, so any other length is refused rather than truncated or padded.
  if (psk.size() != kKeySize) throw std::invalid_argument("the pre-shared key must be 32 bytes");
  std::copy(psk.begin(), psk.end(), psk_.begin());
  std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
  // ck starts equal to h. The prologue is hashed before any message, so both sides must use the
  // same prologue for the first tag to verify.
  ck_ = h_;
  mixHash(prologue);
  if (!ephemeral) {
    Bytes fresh = randomBytes(kKeySize);
    ephemeral.emplace();
    std::copy(fresh.begin(), fresh.end(), ephemeral->begin());
    // The random bytes, and below the parameter's copy of the private key, are wiped once the key
    // pair holds the key.
    OPENSSL_cleanse(fresh.data(), fresh.size());
  }
  ephemeral_ = std::make_unique<KeyPair>(*ephemeral);
  OPENSSL_cleanse(ephemeral->data(), ephemeral->size());
}

// The secrets do not outlive the handshake in freed memory (OpenSSL clears the key pair's).
NoiseHandshake::~NoiseHandshake() {
  for (Key* secret : {&psk_, &k_, &ck_}) OPENSSL_cleanse(secret->data(), secret->size());
}

// h becomes SHA-256(h || data). The context is freed before a failure throws, so it does not leak.
void NoiseHandshake::mixHash(ByteView data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int length = 0;
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, h_.data(), h_.size()) == 1 &&
                  EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, h_.data(), &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) fail("SHA-256");
}

void NoiseHandshake::mixKey(ByteView material) {
  // Replaces ck and k from the material. n restarts at zero because every new k starts its own
  // nonce sequence.
  const auto out = hkdf(ck_, material, 2);
  ck_ = out[0];
  k_ = out[1];
  n_ = 0;
}

void NoiseHandshake::mixKeyAndHash(ByteView material) {
  // Like mixKey, but the middle output also goes into h, so the psk is bound into the transcript
  // as well as the keys.
  const auto out = hkdf(ck_, material, 3);
  ck_ = out[0];
  mixHash(out[1]);
  k_ = out[2];
  n_ = 0;
}

Bytes NoiseHandshake::encryptAndHash(ByteView plaintext) {
  // The associated data is h as it stands before this ciphertext is hashed in. The reader uses
  // that same h, so the mix must come after sealing.
  Bytes ciphertext = seal(k_, n_++, h_, plaintext);
  mixHash(ciphertext);
  return ciphertext;
}

std::optional<Bytes> NoiseHandshake::decryptAndHash(ByteView ciphertext) {
  // The counter advances and the ciphertext is hashed only when the tag verifies. On failure this
  // state is left untouched, although readMessage marks the whole handshake failed anyway.
  auto plaintext = open(k_, n_, h_, ciphertext);
  if (!plaintext) return std::nullopt;
  ++n_;
  mixHash(ciphertext);
  return plaintext;
}

void NoiseHandshake::expectTurn(bool writing) const {
  // Step 0 is the initiator's write and step 1 the responder's. An initiator at step 0 must write
  // and a responder at step 0 must read; at step 1 the roles swap.
  const bool initiatorsTurn = step_ == 0;
  const bool mine = (role_ == Role::initiator) == initiatorsTurn;
  if (failed_ || step_ >= 2 || mine != writing) {
    throw std::logic_error("Noise handshake message out of turn");
  }
}

Bytes NoiseHandshake::writeMessage(ByteView payload) {
  expectTurn(true);
  // Only the first message mixes in the psk. The resulting k encrypts the payload, so a peer
  // without the psk fails that tag.
  if (step_ == 0) mixKeyAndHash(psk_);  // psk
  const Key& e = ephemeral_->publicKey;  // e (with a psk, the key is mixed in as well)
  Bytes message(e.begin(), e.end());
  mixHash(e);
  mixKey(e);
  // At step 1 the responder also mixes the secret shared by both ephemerals into ck and k before
  // sealing its payload.
  if (step_ == 1) {  // ee
    const auto secret = ephemeral_->agree(remoteEphemeral_);
    if (!secret) throw std::runtime_error("Noise: the peer's ephemeral key is unusable");
    mixKey(*secret);
  }
  const Bytes sealed = encryptAndHash(payload);
  message.insert(message.end(), sealed.begin(), sealed.end());
  ++step_;
  return message;
}

std::optional<Bytes> NoiseHandshake::readMessage(ByteView message) {
  expectTurn(false);
  // This is set before any check, so every early return leaves the handshake dead and expectTurn
  // refuses all later calls.
  failed_ = true;  // until this message has passed
  if (message.size() < kMinMessageSize) return std::nullopt;
  if (step_ == 0) mixKeyAndHash(psk_);
  // The first 32 bytes are the peer's e; the remainder is its sealed payload.
  std::copy(message.begin(), message.begin() + kKeySize, remoteEphemeral_.begin());
  mixHash(remoteEphemeral_);
  mixKey(remoteEphemeral_);
  if (step_ == 1) {
    const auto secret = ephemeral_->agree(remoteEphemeral_);
    if (!secret) return std::nullopt;
    mixKey(*secret);
  }
  auto payload = decryptAndHash(message.subspan(kKeySize));
  if (!payload) return std::nullopt;
  failed_ = false;
  ++step_;
  return payload;
}

std::string version2Prologue(std::string_view hostID) {
  return "nimbrel/2 " + std::string(hostID);
}

NoiseHandshake::Keys NoiseHandshake::split() const {
  if (!complete()) throw std::logic_error("Noise handshake not complete");
  // Both transport keys come from the final ck with empty material, and the first one carries the
  // initiator's messages.
  const auto out = hkdf(ck_, ByteView(), 2);
  return Keys{out[0], out[1]};
}

}  // namespace nimbrel
