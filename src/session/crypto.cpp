/*
 * Provides two OpenSSL primitives for the session: HKDF-SHA256 through the EVP_KDF parameter
 * interface, and the HMAC-SHA256 proof over a "vf1-" message. Both throw std::runtime_error
 * carrying OpenSSL's error text when a step fails.
 */
#include "session/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "base/openssl_error.hpp"

namespace nimbrel {

// The HKDF implementation and its context are fetched on each call, and the unique_ptr deleters
// free them on every path, including a throw.
Bytes hkdfSha256(ByteView key, ByteView salt, std::string_view info, std::size_t length) {
  using KdfPtr = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
  using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) throw std::runtime_error("HKDF unavailable: " + openSslError("EVP_KDF_fetch"));
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) throw std::runtime_error("HKDF unavailable: " + openSslError("EVP_KDF_CTX_new"));

  // A mutable array, because the utf8 parameter constructor takes char*; a size of 0 lets OpenSSL
  // measure the string itself.
  char digest[] = "SHA256";
  // OpenSSL's parameter API takes non-const pointers but does not write through them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  // Output is sized up front and filled in full. HKDF-SHA256 can give at most 255 × 32 = 8160
  // bytes, so a larger length fails in EVP_KDF_derive.
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    throw std::runtime_error("HKDF failed: " + openSslError("EVP_KDF_derive"));
  }
  return out;
}

Bytes proof(ByteView key, std::string_view role, ByteView nonceA, ByteView nonceB) {
  // The role and the raw nonce bytes are joined with no separators; "client" with two 16-byte
  // nonces makes 4 + 6 + 16 + 16 = 42 bytes.
  std::string message = "vf1-";
  message += role;
  message += asText(nonceA);
  message += asText(nonceB);

  // The buffer is large enough for any digest and is cut to `length`, which is 32 for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // HMAC takes the key length as int, so an oversized key is refused before the cast can narrow
  // it.
  if (key.size() > INT_MAX ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), asBytes(message).data(), message.size(),
           out.data(), &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed: " + openSslError("HMAC"));
  }
  out.resize(length);
  return out;
}

}  // namespace nimbrel
