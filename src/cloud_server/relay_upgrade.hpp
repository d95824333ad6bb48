#pragma once

// A relay WebSocket upgrade, before and after its handshake: who may open one, and which part of
// the relay serves it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_server/cloud_api.hpp"
#include "cloud_server/relay_socket.hpp"
#include "cloud_server/request.hpp"

namespace nimbrel::cloud {

struct ServiceContext;

struct UpgradeCheck {
  std::optional<ApiResponse> refusal;  // the answer instead of the handshake
  // A session socket that came with the relay token of its host's open control connection:
  // that host (no lookup needed).
  std::string liveHost;
};

// Before the handshake (on the strand): an upgrade is refused when its ids have the wrong shape
// or when its address, or everyone, failed too often lately (UpgradeThrottle).
UpgradeCheck checkUpgrade(ServiceContext& service, const Route& route,
                          std::string_view authorization, const std::string& peer);

// The accepted WebSocket of `route`: its ticket or relay token is checked on the worker (unless
// `liveHost` vouches for it), then the relay serves it until it ends. Counts as live work.
asio::awaitable<void> joinRelay(std::shared_ptr<ServiceContext> service,
                                std::shared_ptr<RelaySocket> socket, Route route,
                                std::optional<std::string> token, std::string liveHost);

}  // namespace nimbrel::cloud
