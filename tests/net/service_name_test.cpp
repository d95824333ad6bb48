#include "net/service_name.hpp"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(ServiceName, KeepsLettersNumbersAndAFewMarks) {
  const struct {
    std::string name;
    const char* expected;
  } cases[] = {
      {"Studio: Lab's Mac!", "Studio Lab's Mac (7f3a)"},
      {"!!!???", "Linux (7f3a)"},
      {"", "Linux (7f3a)"},
      {"Zoë’s Ubuntu-box_2", "Zoës Ubuntu-box_2 (7f3a)"},  // the curly apostrophe is dropped
      {"日本語のPC ②", "日本語のPC ② (7f3a)"},
      {"0123456789012345678901234567890123456789XYZ",
       "0123456789012345678901234567890123456789 (7f3a)"},
      // Bytes that are not UTF-8 are dropped, and so is what they would spell if read loosely
      // (an overlong "A", a surrogate, a code point beyond Unicode, a cut sequence).
      {"X\xc1\x81Y", "XY (7f3a)"},
      {"Caf\xc3"
       "e \xe2\x82 Bar\xff",
       "Cafe  Bar (7f3a)"},
      {"a\xed\xa0\x80"
       "b\xf4\x90\x80\x80"
       "c",
       "abc (7f3a)"},
      {std::string("Lab\0Box", 7), "LabBox (7f3a)"},
      {"\xff\xfe", "Linux (7f3a)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serviceInstanceName(c.name, "7f3a9c00"), c.expected) << c.name;
  }
}

TEST(ServiceName, LettersAndNumbersAreThoseOfEveryScriptAndKind) {
  const struct {
    char32_t c;
    bool kept;
  } cases[] = {
      {U'A', true},          {U'ß', true},       {U'ǅ', true},    // upper, lower, titlecase
      {U'ʰ', true},          {U'日', true},      {U'ا', true},    // modifier, other letters
      {U'7', true},          {U'٣', true},       {U'Ⅻ', true},    // decimal and letter numbers
      {U'②', true},          {U'½', true},       {U'²', true},    // other numbers
      {U'\U0001D7D8', true},                                      // beyond the basic plane
      {U'_', false},         {U'-', false},      {U'\'', false},  // kept by the name, not here
      {U' ', false},         {U'\u00A0', false}, {U'€', false},
      {U'\u0301', false},    {U'\u200D', false}, {U'😀', false},  // marks, joiners, symbols
      {U'\u0378', false},    {0xD800, false},    {0x110000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLetterOrNumber(c.c), c.kept) << static_cast<unsigned>(c.c);
  }
}

TEST(ServiceName, FitsOneDnsLabelEvenInWideScripts) {
  const std::string wide =
      "東京都渋谷区の開発用ワークステーション東京都渋谷区の開発用ワークステーション";
  const std::string name = serviceInstanceName(wide, "7f3a");
  EXPECT_LE(name.size(), 63u);
  EXPECT_EQ(name.substr(name.size() - 7), " (7f3a)");
  EXPECT_EQ(name.rfind("東京都", 0), 0u);
}

}  // namespace
}  // namespace nimbrel
