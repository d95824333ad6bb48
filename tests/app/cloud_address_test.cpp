#include "app/cloud_address.hpp"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// What a person may type as the cloud service's address, and what is kept of it: https
// anywhere, plain http only to this computer, a bare name taken as https, no query.
TEST(CloudAddress, KeepsHttpsAndLoopbackHttpAndSaysWhyNotOtherwise) {
  const struct {
    const char* typed;
    const char* url;      // kept, or "" when refused
    const char* problem;  // a word of the reason
  } cases[] = {
      {"https://cloud.example.org", "https://cloud.example.org", ""},
      {"  https://cloud.example.org/ ", "https://cloud.example.org", ""},
      {"cloud.example.org", "https://cloud.example.org", ""},
      {"HTTPS://cloud.example.org:8443/nimbrel/", "https://cloud.example.org:8443/nimbrel", ""},
      {"http://127.0.0.1:8443", "http://127.0.0.1:8443", ""},
      {"http://localhost:8443/", "http://localhost:8443", ""},
      {"http://[::1]:8443", "http://[::1]:8443", ""},
      {"http://cloud.example.org", "", "https://"},
      {"http://192.168.1.10:8443", "", "https://"},
      {"ftp://cloud.example.org", "", "not a web address"},
      {"https://user:pw@cloud.example.org", "", "not a web address"},
      {"https://cloud.example.org/?x=1", "", "\"?\""},
      {"https://cloud.example.org/#top", "", "\"#\""},
      {"", "", "Type the address"},
      {"https://", "", "not a web address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const CloudAddress address = checkCloudAddress(c.typed);
    EXPECT_EQ(address.url, c.url);
    if (*c.problem) {
      EXPECT_NE(address.problem.find(c.problem), std::string::npos) << address.problem;
    } else {
      EXPECT_EQ(address.problem, "");
    }
  }
}

}  // namespace
}  // namespace nimbrel
