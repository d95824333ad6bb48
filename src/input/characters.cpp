/*
 * Converts between UTF-8 and code points, splits text into user-perceived characters, and answers
 * case questions through ICU. Decoding first repairs the input, so its loop can take each
 * sequence's length from the lead byte alone. Encoding replaces surrogates and values above
 * U+10FFFF with U+FFFD, so its output is always well-formed.
 */
#include "input/characters.hpp"

#include <unicode/uchar.h>

#include "base/graphemes.hpp"
#include "base/utf8.hpp"

namespace nimbrel {

std::u32string decodeUtf8(std::string_view input) {
  // The loop below trusts every lead byte and reads its continuation bytes without checks, so it
  // depends on repairUtf8 returning well-formed UTF-8.
  const std::string text = repairUtf8(input);
  std::u32string out;
  // A code point never takes less than one byte, so the byte count is an upper bound on the output
  // size.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    // Keeps the lead byte's payload bits. For "é" (C3 A9), the length is 2 and the mask is 0x7f >>
    // 2 = 0x1f, so C3 & 1f gives 0x03.
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    // Each continuation byte adds six bits. For the example above, (0x03 << 6) | (A9 & 3f) = 0xE9.
    for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(c);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

std::vector<std::u32string> characters(std::string_view text) {
  std::vector<std::u32string> out;
  for (const std::string& character : splitCharacters(text)) out.push_back(decodeUtf8(character));
  return out;
}

char32_t toLower(char32_t c) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// Not category Lu alone: key resolution types a character through its lowercase key with Shift,
// so anything with a lowercase form counts (titlecase "ǅ", circled "Ⓐ", Roman numeral "Ⅰ"),
// as do letters Unicode calls Uppercase that have none ("ℂ").
bool isUpper(char32_t c) {
  const auto codePoint = static_cast<UChar32>(c);
  return u_tolower(codePoint) != codePoint || u_hasBinaryProperty(codePoint, UCHAR_UPPERCASE);
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    // Replacing these values here means each branch below always emits valid UTF-8.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // For example, € (U+20AC) becomes E2 82 AC: E0|2, 80|02, 80|2C.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace nimbrel
