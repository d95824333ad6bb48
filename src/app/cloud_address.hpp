#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// The cloud service's address as a person types it ("https://cloud.example.org",
// "cloud.example.org", "http://127.0.0.1:8443/"): the base URL to keep, or why it cannot be
// used. Host tokens travel to it, so it must be https, or plain http to this machine itself.
struct CloudAddress {
  std::string url;      // without a trailing "/"; empty when there is a problem
  std::string problem;  // for the person, in a sentence
};

CloudAddress checkCloudAddress(std::string_view text);

}  // namespace nimbrel
