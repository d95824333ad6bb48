#include "net/service_name.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

namespace nimbrel {
namespace {

// The code points of well-formed UTF-8; malformed sequences and NUL bytes are skipped (neither
// could be kept in a name anyway).
std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c > 0) out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// A DNS-SD instance name is one DNS label: at most 63 bytes.
constexpr std::size_t kMaxInstanceBytes = 63;

}  // namespace

bool isLetterOrNumber(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string serviceInstanceName(std::string_view name, std::string_view hostID) {
  std::vector<char32_t> kept;
  for (char32_t c : codePoints(name)) {
    if (kept.size() == 40) break;
    if (isLetterOrNumber(c) || c == U' ' || c == U'-' || c == U'_' || c == U'\'') kept.push_back(c);
  }
  const std::string suffix = " (" + std::string(hostID.substr(0, 4)) + ")";
  std::string base;
  for (char32_t c : kept) {
    std::string next = base;
    appendUtf8(next, c);
    if (next.size() + suffix.size() > kMaxInstanceBytes) break;
    base = std::move(next);
  }
  if (base.empty()) base = "Linux";
  return base + suffix;
}

}  // namespace nimbrel
