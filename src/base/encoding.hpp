#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace nimbrel {

// Byte strings as text: Base64 (RFC 4648, both alphabets) and hexadecimal. Every decoder is
// strict, so each byte string has exactly one accepted text in a given form; whatever a peer or
// a person gives that is not that text decodes to nothing.

// Standard alphabet with "=" padding, no line breaks: what the handshake speaks.
std::string base64Encode(ByteView bytes);

// URL-safe alphabet ("-" and "_") without padding: pairing links, tokens, session ids.
std::string base64UrlEncode(ByteView bytes);

// Strict standard Base64: the length is a multiple of four, padding is present, and no
// whitespace, URL-safe letters or non-zero trailing bits are accepted.
std::optional<Bytes> base64Decode(std::string_view text);

// Strict URL-safe Base64 with the padding optional: without "=", or padded to a multiple of
// four exactly as base64Encode would. Standard letters ("+" and "/"), whitespace, partial
// padding and non-zero trailing bits are refused.
std::optional<Bytes> base64UrlDecode(std::string_view text);

// Two lowercase digits per byte, no separators.
std::string hexEncode(ByteView bytes);

// Each pair of characters is one byte in either letter case; an odd length or a pair
// that is not two hexadecimal digits gives nothing.
std::optional<Bytes> hexDecode(std::string_view text);

}  // namespace nimbrel
