#pragma once

// The PROXY protocol's version 1 line that a load balancer (HAProxy's "send-proxy") puts before
// a connection's first byte, naming the client it passes on:
//   "PROXY TCP4 203.0.113.7 10.0.0.11 51234 443\r\n"   (TCP6 alike; "PROXY UNKNOWN…\r\n")
// Pure; shared by the listener and its tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::cloud {

// The longest line the protocol allows, its CRLF included.
inline constexpr std::size_t kProxyHeaderMax = 107;

struct ProxyHeader {
  enum class State { incomplete, malformed, complete } state = State::incomplete;
  std::size_t length = 0;  // complete: the line's bytes, CRLF included
  std::string source;      // complete: the client's address; empty for UNKNOWN (a health check)
};

// Reads the line at the start of `bytes` (what has arrived so far).
ProxyHeader parseProxyHeader(std::string_view bytes);

}  // namespace nimbrel::cloud
