#include "base/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "base/openssl_error.hpp"

namespace nimbrel {

Bytes randomBytes(std::size_t count) {
  // RAND_bytes takes an int; checked before allocating, so an absurd request fails at once.
  if (count > INT_MAX) {
    throw std::runtime_error("secure random generator failed: " + std::to_string(count) +
                             " bytes asked for at once");
  }
  Bytes out(count);
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("secure random generator failed: " + openSslError("RAND_bytes"));
  }
  return out;
}

}  // namespace nimbrel
