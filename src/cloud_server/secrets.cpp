/*
 * Makes and checks the random identifiers the service hands out. Tokens are URL-safe Base64 of
 * random bytes, stored as their SHA-256 in hex. Claim codes are eight letters of kClaimAlphabet
 * grouped four and four, host ids are "h" plus twenty letters, and session ids are 16 random bytes
 * as a token. Each generator has a matching check that accepts what it makes; normaliseClaimCode
 * also folds typed variants into the stored form.
 */
#include "cloud_server/secrets.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/encoding.hpp"
#include "base/random.hpp"

namespace nimbrel::cloud {
namespace {

// Letters and digits for host ids; 32 of them, so a byte modulo 32 is uniform.
constexpr std::string_view kIdAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
// 20 letters at 5 bits each carry 100 random bits.
constexpr std::size_t kHostIdLetters = 20;

// URL-safe Base64, for tokens and session ids.
constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::size_t kSessionIdBytes = 16;
// 16 bytes are 128 bits; at 6 bits a letter that rounds up to (64 + 2) / 3 = 22 letters.
constexpr std::size_t kSessionIdLetters = (kSessionIdBytes * 4 + 2) / 3;

}  // namespace

std::string randomToken(std::size_t bytes) { return base64UrlEncode(randomBytes(bytes)); }

std::string tokenHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failure throws rather than returning an empty or partial digest.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // A SHA-256 digest of 32 bytes gives 64 hex characters.
  return hexEncode(ByteView(digest, size));
}

std::string newClaimCode() {
  static_assert(kClaimAlphabet.size() == 32);
  std::string code;
  for (unsigned char byte : randomBytes(8)) {
    // The dash goes in before the fifth letter, giving nine characters in the form "XXXX-XXXX".
    if (code.size() == 4) code.push_back('-');
    // 256 is a multiple of 32, so byte % 32 picks every letter equally often.
    code.push_back(kClaimAlphabet[byte % 32]);
  }
  return code;
}

std::optional<std::string> normaliseClaimCode(std::string_view typed) {
  std::string letters;
  for (char c : typed) {
    // Separators are skipped anywhere, so "ab cd-efgh" and "ABCDEFGH" both become "ABCD-EFGH" when
    // those letters are in the alphabet.
    if (c == '-' || c == ' ' || c == '\t') continue;
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (kClaimAlphabet.find(upper) == std::string_view::npos) return std::nullopt;
    letters.push_back(upper);
    // Stops at the ninth letter instead of reading an input of any length.
    if (letters.size() > 8) return std::nullopt;
  }
  if (letters.size() != 8) return std::nullopt;
  // Produces the same form newClaimCode makes, so a typed code can be compared with a stored one
  // as plain text.
  return letters.substr(0, 4) + "-" + letters.substr(4);
}

std::string newHostId() {
  static_assert(kIdAlphabet.size() == 32);
  std::string id = "h";
  for (unsigned char byte : randomBytes(kHostIdLetters)) id.push_back(kIdAlphabet[byte % 32]);
  return id;
}

bool isHostId(std::string_view text) {
  // The length is 21: "h" plus kHostIdLetters.
  return text.size() == 1 + kHostIdLetters && text[0] == 'h' &&
         std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return kIdAlphabet.find(c) != std::string_view::npos; });
}

std::string newSessionId() { return randomToken(kSessionIdBytes); }

bool isSessionId(std::string_view text) {
  if (text.size() != kSessionIdLetters) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) {
        return kTokenAlphabet.find(c) != std::string_view::npos;
      })) {
    return false;
  }
  // 16 bytes fill 21 letters and 2 bits of the 22nd: the last one carries 4 zero bits.
  return (kTokenAlphabet.find(text.back()) & 15) == 0;
}

}  // namespace nimbrel::cloud
