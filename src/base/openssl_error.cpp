/*
 * Turns the oldest queued OpenSSL error into text and clears the queue, or returns the fallback
 * when nothing is queued.
 */
#include "base/openssl_error.hpp"

#include <openssl/err.h>

namespace nimbrel {

std::string openSslError(std::string_view fallback) {
  // ERR_error_string_n cuts the text to fit the 256-byte buffer and always ends it with a
  // terminator.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace nimbrel
