#pragma once

// The streams the service's connections run on, plain or TLS, and the request they read.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace nimbrel::cloud {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

template <typename Stream>
boost::asio::ip::tcp::socket& socketOf(Stream& stream) {
  return boost::beast::get_lowest_layer(stream).socket();
}

}  // namespace nimbrel::cloud
