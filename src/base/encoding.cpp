/*
 * Encodes with one routine over either alphabet, and decodes by stripping any padding and then
 * mapping each character through a 256-entry table built at compile time, in which -1 marks a
 * character outside the alphabet. Standard decoding first insists on a length that is a multiple
 * of four; URL-safe decoding takes padded and unpadded text alike. Hexadecimal is handled
 * separately: it writes lowercase and reads either case.
 */
#include "base/encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace nimbrel {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Reserves four characters for each started group of three bytes, which is the padded length: 5
  // bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit value that is read six bits at a time from the top: 0x4d 0x61 0x6e
    // gives the indices 19, 22, 5 and 46.
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A tail of one byte gives two digits and a tail of two bytes gives three; padding fills the
    // group to four, so one spare byte gets "==".
    std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

using DigitTable = std::array<std::int8_t, 256>;

constexpr DigitTable digitTable(std::string_view alphabet) {
  DigitTable table{};
  // Every byte starts out invalid, so whitespace, "=" and the other alphabet's two letters fail
  // the lookup.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr DigitTable kStandardDigits = digitTable(kStandard);
constexpr DigitTable kUrlSafeDigits = digitTable(kUrlSafe);

// `text` without its "=" padding. Padding exists only at the end of text whose length is a
// multiple of four, and is at most two characters; any other "=" stays and fails as a digit.
std::string_view withoutPadding(std::string_view text) {
  if (text.size() % 4 != 0) return text;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return text.substr(0, text.size() - padding);
}

// Base64 digits without padding. A last group of one digit cannot hold a byte; the bits a
// shorter last group carries beyond its last byte must be zero, so every byte string has one
// encoding.
std::optional<Bytes> decodeDigits(std::string_view digits, const DigitTable& table) {
  // A lone final digit carries six bits, fewer than a byte, so any length of the form 4n+1 is
  // refused.
  if (digits.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(digits.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < digits.size(); i += 4) {
    const std::size_t count = std::min<std::size_t>(4, digits.size() - i);
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::int8_t d = 0;
      // The missing digits of a short last group count as zero, so the same shifts serve every
      // group.
      if (j < count) {
        d = table[static_cast<unsigned char>(digits[i + j])];
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (count >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (count == 4) out.push_back(static_cast<std::uint8_t>(v));
    // "QQ" decodes to the single byte 0x41, while "QR" is refused because its last digit sets a
    // bit beyond that byte.
    if (count == 2 && (v & 0xffff) != 0) return std::nullopt;
    if (count == 3 && (v & 0xff) != 0) return std::nullopt;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64Encode(ByteView bytes) {
  return encode(bytes, kStandard, true);
}

std::string base64UrlEncode(ByteView bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // Only the standard form demands the padded length: here "QQ" is refused, although
  // base64UrlDecode accepts it.
  if (text.size() % 4 != 0) return std::nullopt;
  return decodeDigits(withoutPadding(text), kStandardDigits);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
  return decodeDigits(withoutPadding(text), kUrlSafeDigits);
}

std::string hexEncode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace nimbrel
