#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include "cloud_server/cloud_api.hpp"
#include "cloud_server/web_app.hpp"

namespace nimbrel::cloud {

using ApiHttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using WebHttpResponse = boost::beast::http::response<boost::beast::http::span_body<const char>>;

// An API answer as sent: its JSON body, never cached, with Retry-After and Allow when it has
// them.
ApiHttpResponse renderApiAnswer(const ApiResponse& api, unsigned version, bool keepAlive);

// One of the browser client's files as sent, its headers as the app decided them.
WebHttpResponse renderWebAnswer(const WebAnswer& web, unsigned version, bool keepAlive);

}  // namespace nimbrel::cloud
