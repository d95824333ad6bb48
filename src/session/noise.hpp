#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace nimbrel {

// Handshake version 2: Noise_NNpsk0_25519_AESGCM_SHA256 (the Noise Protocol Framework,
// revision 34), written on OpenSSL's X25519, HMAC-SHA256 and AES-256-GCM.
//
//   -> psk, e        message 1: the initiator's ephemeral key, then its encrypted payload
//   <- e, ee         message 2: the responder's ephemeral key, then its encrypted payload
//
// The psk is the pairing key, so a peer without it fails message 1's tag; the ephemeral
// Diffie-Hellman makes the session keys unrecoverable from a recording even by whoever later
// learns the pairing key. One object runs one side of one handshake, strictly in order: the
// initiator writes message 1 and reads message 2, the responder the other way round. Any
// call out of turn, or after a failed read, throws std::logic_error.
class NoiseHandshake {
 public:
  static constexpr std::string_view kProtocolName = "Noise_NNpsk0_25519_AESGCM_SHA256";
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kTagSize = 16;
  // The shortest message either side can send: a public key and an empty payload's tag.
  static constexpr std::size_t kMinMessageSize = kKeySize + kTagSize;

  enum class Role { initiator, responder };
  using Key = std::array<std::uint8_t, kKeySize>;

  // The two keys the handshake ends with: Split()'s first key carries the initiator's
  // messages, its second the responder's.
  struct Keys {
    Key initiatorToResponder;
    Key responderToInitiator;
  };

  // `psk` must be 32 bytes (std::invalid_argument otherwise). `ephemeral`, for tests only,
  // fixes this side's ephemeral private key; by default it is fresh from the secure generator.
  NoiseHandshake(Role role, ByteView psk, ByteView prologue,
                 std::optional<Key> ephemeral = std::nullopt);
  ~NoiseHandshake();
  NoiseHandshake(const NoiseHandshake&) = delete;
  NoiseHandshake& operator=(const NoiseHandshake&) = delete;

  // This side's next message, carrying `payload`.
  Bytes writeMessage(ByteView payload);

  // The payload of the peer's next message; nothing when the message is too short, its key
  // is unusable or its tag does not verify (a wrong psk, another prologue, a changed byte).
  // The handshake is over after a failed read.
  std::optional<Bytes> readMessage(ByteView message);

  // Both messages have passed.
  bool complete() const { return step_ == 2 && !failed_; }

  // The transport keys; only once complete.
  Keys split() const;

  // The handshake hash: the same on both sides once complete, a name for this session.
  const Key& handshakeHash() const { return h_; }

 private:
  void mixHash(ByteView data);
  void mixKey(ByteView material);
  void mixKeyAndHash(ByteView material);
  Bytes encryptAndHash(ByteView plaintext);
  std::optional<Bytes> decryptAndHash(ByteView ciphertext);
  void expectTurn(bool writing) const;

  struct KeyPair;
  Role role_;
  Key h_{};
  Key ck_{};
  Key k_{};
  std::uint64_t n_ = 0;
  Key psk_{};
  std::unique_ptr<KeyPair> ephemeral_;
  Key remoteEphemeral_{};
  int step_ = 0;  // messages passed
  bool failed_ = false;
};

// The prologue both ends of a Nimbrel version 2 handshake bind it to: "nimbrel/2 " and the
// host's id, so a hello recorded for one host is refused by any other.
std::string version2Prologue(std::string_view hostID);

}  // namespace nimbrel
