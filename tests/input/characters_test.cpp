// Case rules of key resolution: which characters are typed through their lowercase key, and
// which of those need Shift.

#include "input/characters.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace nimbrel {
namespace {

std::string codePoint(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

TEST(Characters, LowerCaseAndUpperCase) {
  const struct {
    char32_t c;
    char32_t lower;
    bool upper;
  } cases[] = {
      {U'A', U'a', true},
      {U'a', U'a', false},
      {U'1', U'1', false},
      {U'!', U'!', false},
      {U'É', U'é', true},
      {U'ß', U'ß', false},  // lowercase without a one-letter uppercase
      {U'ẞ', U'ß', true},
      {U'İ', U'i', true},  // dotted capital I lowers to plain i
      {U'ı', U'ı', false},
      {U'Σ', U'σ', true},
      {U'ς', U'ς', false},
      {U'Ж', U'ж', true},
      {U'\u212A', U'k', true},  // Kelvin sign
      {U'ǅ', U'ǆ', true},       // titlecase: has a lowercase form, so it counts
      {U'Ǆ', U'ǆ', true},
      {U'ℂ', U'ℂ', true},                    // Uppercase with no lowercase form
      {U'\U0001D400', U'\U0001D400', true},  // mathematical bold capital A
      {U'Ⓐ', U'ⓐ', true},                    // a symbol with case
      {U'ⓐ', U'ⓐ', false},
      {U'Ⅰ', U'ⅰ', true},                    // Roman numeral one
      {U'Ａ', U'ａ', true},                  // full-width
      {U'\U00010400', U'\U00010428', true},  // Deseret, beyond the basic plane
      {U'Ꭰ', U'ꭰ', true},                  // Cherokee lowers outside its own block
      {U'א', U'א', false},                   // no case at all
      {U'ª', U'ª', false},
      {U'ʰ', U'ʰ', false},
      {U'\U0001F1E9', U'\U0001F1E9', false},
      {0xD800, 0xD800, false},      // a surrogate is no character
      {0x110000, 0x110000, false},  // beyond Unicode
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codePoint(toLower(c.c)), codePoint(c.lower)) << codePoint(c.c);
    EXPECT_EQ(isUpper(c.c), c.upper) << codePoint(c.c);
  }
}

}  // namespace
}  // namespace nimbrel
