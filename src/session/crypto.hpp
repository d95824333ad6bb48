#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace nimbrel {

// HKDF-SHA256 (RFC 5869) with `length` bytes of output.
Bytes hkdfSha256(ByteView key, ByteView salt, std::string_view info, std::size_t length);

// HMAC-SHA256(key, "vf1-" + role + nonceA + nonceB): the handshake proofs.
Bytes proof(ByteView key, std::string_view role, ByteView nonceA, ByteView nonceB);

}  // namespace nimbrel
