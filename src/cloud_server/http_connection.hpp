#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "cloud_server/cloud_api.hpp"

namespace nimbrel::cloud {

namespace asio = boost::asio;

struct ServiceContext;

// Serves one admitted connection: TLS when the service has it, then HTTP requests (the API and
// the browser client's files) until the peer is done or one of them upgrades to a relay
// WebSocket. `admission` counts the connection as open (Admissions) until it ends.
asio::awaitable<void> serveConnection(std::shared_ptr<ServiceContext> service,
                                      asio::ip::tcp::socket socket, std::string peer,
                                      std::shared_ptr<void> admission);

// A connection beyond the caps: answered `answer` once its request head is in (or the close
// time-out has passed), then closed.
asio::awaitable<void> refuseConnection(std::shared_ptr<ServiceContext> service,
                                       asio::ip::tcp::socket socket, ApiResponse answer);

}  // namespace nimbrel::cloud
