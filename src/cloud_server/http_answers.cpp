/*
 * Turns the API's and the web app's answers into Beast HTTP responses ready to write, both marked
 * with the same Server header.
 */
#include "cloud_server/http_answers.hpp"

#include <boost/json/serialize.hpp>
#include <cmath>
#include <string>

namespace nimbrel::cloud {

namespace http = boost::beast::http;

ApiHttpResponse renderApiAnswer(const ApiResponse& api, unsigned version, bool keepAlive) {
  ApiHttpResponse response{static_cast<http::status>(api.status), version};
  response.set(http::field::server, "nimbrel-cloud");
  response.set(http::field::cache_control, "no-store");
  // A JSON body wins over text; an answer with neither gets an empty body.
  if (api.body) {
    response.set(http::field::content_type, "application/json");
    response.body() = boost::json::serialize(*api.body);
  } else if (!api.text.empty()) {
    // Prometheus's text exposition format.
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.body() = api.text;
  }
  if (api.retryAfter) {
    // Retry-After is sent in whole seconds, rounded up: 1.2 becomes 2, so a client that waits as
    // told does not come back early.
    response.set(http::field::retry_after,
                 std::to_string(static_cast<long long>(std::ceil(*api.retryAfter))));
  }
  if (!api.allow.empty()) response.set(http::field::allow, api.allow);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return response;
}

WebHttpResponse renderWebAnswer(const WebAnswer& web, unsigned version, bool keepAlive) {
  WebHttpResponse response{static_cast<http::status>(web.status), version};
  response.set(http::field::server, "nimbrel-cloud");
  for (const auto& [name, value] : web.headers) response.set(name, value);
  // The span body points into web.body without copying, so whatever holds those bytes must outlive
  // the write.
  response.body() = {web.body.data(), web.body.size()};
  // The length is set from the file rather than by preparing the payload, so it still states the
  // file's size when only the header is written.
  response.content_length(web.body.size());
  response.keep_alive(keepAlive);
  return response;
}

}  // namespace nimbrel::cloud
