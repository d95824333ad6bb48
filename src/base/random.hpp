#pragma once

#include <cstddef>

#include "base/bytes.hpp"

namespace nimbrel {

// `count` bytes from the system's cryptographically secure generator (OpenSSL's), for keys,
// nonces, tokens and identifiers. Throws std::runtime_error, naming the cause, when the
// generator fails (it could not be seeded) or `count` is more than one request can give.
Bytes randomBytes(std::size_t count);

}  // namespace nimbrel
