#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "cloud_server/relay_socket.hpp"
#include "cloud_server/streams.hpp"

namespace nimbrel::cloud {

struct RelaySocketOptions {
  std::string peer;                 // the peer's address, for the log
  double idleTimeout = 0;           // no sign of life for this long: dropped (pinged at half)
  double closeTimeout = 0;          // for the upgrade, and for the closing handshake
  std::size_t maxMessage = 0;       // bytes
  std::shared_ptr<void> admission;  // counts the connection as open while the socket lives
};

// Completes the WebSocket upgrade `request` on `stream`: the relay's socket, or nothing when the
// handshake fails.
//
// Received text frames reach the WebSocket layer as binary (LenientTextStream), so a text
// message passes through exactly as sent, valid UTF-8 or not, and goes out again as text.
asio::awaitable<std::shared_ptr<RelaySocket>> acceptRelaySocket(PlainStream stream,
                                                                const HttpRequest& request,
                                                                RelaySocketOptions options);
asio::awaitable<std::shared_ptr<RelaySocket>> acceptRelaySocket(TlsStream stream,
                                                                const HttpRequest& request,
                                                                RelaySocketOptions options);

}  // namespace nimbrel::cloud
