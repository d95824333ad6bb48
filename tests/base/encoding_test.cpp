#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

struct Case {
  const char* bytes;
  const char* standard;
  const char* urlSafe;
};

// RFC 4648 section 10, plus bytes that use the two alphabet-specific digits.
const Case kCases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {"\xfb\xff", "+/8=", "-_8"},
};

// The standard text with the URL-safe letters: the padded URL-safe form.
std::string paddedUrlSafe(std::string text) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

TEST(Base64, EncodesAndDecodesReferenceCases) {
  for (const Case& c : kCases) {
    const Bytes bytes = toBytes(c.bytes);
    EXPECT_EQ(base64Encode(bytes), c.standard);
    EXPECT_EQ(base64UrlEncode(bytes), c.urlSafe);
    EXPECT_EQ(base64Decode(c.standard), bytes) << c.standard;
    EXPECT_EQ(base64UrlDecode(c.urlSafe), bytes) << c.urlSafe;
    EXPECT_EQ(base64UrlDecode(paddedUrlSafe(c.standard)), bytes) << c.standard;
  }
}

TEST(Base64, EveryByteStringSurvivesBothForms) {
  Bytes bytes;
  for (int length = 0; length < 300; ++length) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << length;
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes) << length;
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 11));
  }
}

TEST(Base64, DecodingIsStrict) {
  for (const char* text : {
           "Zg",        // padding missing
           "Zg=",       // padding short
           "Zm9v\n",    // line break
           " Zm9v",     // blank
           "Zm 9v",     // blank inside
           "-_-_",      // URL-safe alphabet
           "Zg==Zg==",  // padding in the middle
           "Z===",      // too much padding
           "====",      // padding only
           "Zh==",      // non-zero bits after the last byte
           "Zm9=",      // same, one padding character
           "Zm9v*A==",  // foreign character
       }) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
}

TEST(Base64Url, DecodingIsStrictButPaddingIsOptional) {
  for (const char* text : {
           "+/+/",     // standard alphabet
           "Zm9v/w",   // one standard letter among URL-safe ones
           "Z",        // one digit cannot hold a byte
           "Zm9vY",    // same after a whole group
           "Zg=",      // partial padding
           "Zm9vYg=",  // same after a whole group
           "Z===",     // too much padding
           "====",     // padding only
           "Zg==Zg",   // padding in the middle
           "Zh",       // non-zero bits after the last byte
           "Zm9",      // same, three digits
           "Zm9v\n",   // line break
           "Zm 9v",    // blank inside
           "Zm9v%2B",  // still percent-encoded
       }) {
    EXPECT_FALSE(base64UrlDecode(text).has_value()) << text;
  }
}

TEST(Hex, DecodesEitherCaseAndRejectsMalformedText) {
  EXPECT_EQ(hexDecode(""), Bytes{});
  EXPECT_EQ(hexDecode("00ff7A"), (Bytes{0x00, 0xff, 0x7a}));
  EXPECT_EQ(hexDecode("ABCDEF"), (Bytes{0xab, 0xcd, 0xef}));
  for (const char* bad : {"0", "abc", "0g", "g0", " 0", "0x00", "+1", "-1", "é0"}) {
    EXPECT_FALSE(hexDecode(bad).has_value()) << bad;
  }
  EXPECT_EQ(hexEncode(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

}  // namespace
}  // namespace nimbrel
