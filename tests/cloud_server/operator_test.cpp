// What the service offers its operators: the health check with the store asked, the metrics
// (from loopback or with an operator's token), and the overview of every account's computers
// and relayed sessions, with a computer removed and a session ended by the operator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_server/cloud_api.hpp"
#include "cloud_server/cloud_test_support.hpp"
#include "cloud_server/secrets.hpp"

namespace nimbrel::cloud::test {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;


// The counters on the metrics page depend on exactly the calls made before it in this test: the
// health check answered 200 and the single 401 below.
TEST(CloudOperator, HealthAsksTheStoreAndMetricsAreForTheOperatorOnly) {
  Service service;
  const std::string olga = addOperator(service);
  const auto health = http(service.port(), "GET", "/healthz");
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.json().at("service"), "nimbrel-cloud");
  EXPECT_EQ(health.json().at("store"), "ok");
  EXPECT_EQ(health.json().at("ok"), true);

  // The answer is dropped: the call exists only so the 401 counter reads 1.
  http(service.port(), "GET", "/v1/hosts", "", "not-a-token");  // a 401 to count
  const auto metrics = http(service.port(), "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  // Matched as a substring, so parameters after the exposition format's version still pass.
  EXPECT_THAT(metrics.header("content-type"), HasSubstr("text/plain; version=0.0.4"));
  // Each fragment ends with its newline, so a counter of "1" cannot pass by matching "10".
  for (const char* line :
       {"# TYPE nimbrel_hosts_online gauge\nnimbrel_hosts_online 0\n",
        "nimbrel_relay_bytes_total{direction=\"to_host\"} 0\n",
        "nimbrel_api_requests_total{status=\"200\"} 1\n",
        "nimbrel_api_requests_total{status=\"401\"} 1\n", "nimbrel_store_up 1\n"}) {
    EXPECT_THAT(metrics.body, HasSubstr(line));
  }

  // From elsewhere only with an operator's token (the API as the server calls it).
  auto store = service.openStore();
  // Calling the API directly over the same store lets each request carry any peer address, which
  // loopback HTTP cannot. The clock is fixed at 1.8e9 seconds.
  CloudApi api(*store, CloudApi::Settings{{}, "", "127.0.0.1:1", [] { return 1.8e9; }, {}});
  // The Bearer header is added only when a token is given, so an empty token means no credentials
  // at all.
  const auto from = [&](const std::string& address, const std::string& token) {
    return api.handle(ApiRequest{"GET", "/metrics", token.empty() ? "" : "Bearer " + token, "",
                                 address, "", false});
  };
  // From a non-loopback address, no token and an ordinary account's token are both 403, and only
  // the operator's token passes.
  EXPECT_EQ(from("203.0.113.7", "").status, 403);
  EXPECT_EQ(from("203.0.113.7", service.accountToken("alice")).status, 403);
  EXPECT_EQ(from("203.0.113.7", olga).status, 200);
  // Loopback passes without a token, both in IPv4-mapped form and as ::1.
  EXPECT_EQ(from("::ffff:127.0.0.1", "").status, 200);
  EXPECT_EQ(from("::1", "").status, 200);
}

TEST(CloudOperator, TheOverviewListsEverythingAndTheOperatorEndsASessionAndRemovesAComputer) {
  // Two accounts plus the operator give the three accounts checked below. Alice's host goes online
  // through relayHost, while bob's is claimed but never connects.
  Service service(Limits{}, {"alice", "bob"});
  const std::string olga = addOperator(service);
  const auto host = service.enrolAndClaim("a");
  const auto bobs = service.enrolAndClaim("b", "bob");
  RelayHost relayHost(service.port(), service.relayToken(host.token));
  WsClient client(service.port(), "/v2/client/" + host.id + "?ticket=" + service.ticket(host.id));
  auto session = relayHost.acceptSession();
  // "hello host" is 10 bytes: the bytes_to_host the overview must report.
  client.send("hello host", false);
  EXPECT_EQ(session->read().bytes, "hello host");

  // An account token reaches the endpoint but is refused as not an operator.
  EXPECT_EQ(http(service.port(), "GET", "/v1/operator/overview", "", service.accountToken("alice"))
                .errorCode(),
            "not_operator");
  const auto overview = http(service.port(), "GET", "/v1/operator/overview", "", olga);
  ASSERT_EQ(overview.status, 200) << overview.body;
  const auto accounts = overview.json().at("accounts").as_array();
  // The checks below rely on this order: alice, then bob, then the operator.
  ASSERT_EQ(accounts.size(), 3u);
  const auto alice = accounts[0].as_object();
  EXPECT_EQ(alice.at("name"), "alice");
  ASSERT_EQ(alice.at("hosts").as_array().size(), 1u);
  EXPECT_EQ(alice.at("hosts").as_array()[0].at("id").as_string(), host.id);
  EXPECT_EQ(alice.at("hosts").as_array()[0].at("online"), true);
  EXPECT_EQ(accounts[1].at("hosts").as_array()[0].at("id").as_string(), bobs.id);
  EXPECT_EQ(accounts[1].at("hosts").as_array()[0].at("online"), false);
  EXPECT_EQ(accounts[2].at("operator"), true);
  const auto sessions = overview.json().at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  const std::string sid(sessions[0].at("sid").as_string());
  EXPECT_EQ(sessions[0].at("host_id").as_string(), host.id);
  EXPECT_EQ(sessions[0].at("account_id"), alice.at("id"));
  EXPECT_EQ(sessions[0].at("bytes_to_host").to_number<int>(), 10);

  // Set up before the delete, so the close it causes is among the lines it waits for.
  LogWaiter log;
  // Ending the session closes both the client and the host's session socket with 1008, and a
  // second delete of the same sid is 404.
  EXPECT_EQ(http(service.port(), "DELETE", "/v1/operator/sessions/" + sid, "", olga).status, 204);
  EXPECT_EQ(client.closeCode(), 1008);
  EXPECT_EQ(session->closeCode(), 1008);
  EXPECT_TRUE(log.waitFor("closed (code 1008)"));
  EXPECT_EQ(http(service.port(), "DELETE", "/v1/operator/sessions/" + sid, "", olga).status, 404);

  // Removing the host closes its control connection with 4410. The overview afterwards lists no
  // host for alice and no session.
  EXPECT_EQ(http(service.port(), "DELETE", "/v1/operator/hosts/" + host.id, "", olga).status, 204);
  EXPECT_EQ(relayHost.control.closeCode(), 4410);
  EXPECT_EQ(http(service.port(), "DELETE", "/v1/operator/hosts/" + host.id, "", olga).status, 404);
  const auto after = http(service.port(), "GET", "/v1/operator/overview", "", olga).json();
  EXPECT_TRUE(after.at("accounts").as_array()[0].at("hosts").as_array().empty());
  EXPECT_TRUE(after.at("sessions").as_array().empty());
}

}  // namespace
}  // namespace nimbrel::cloud::test
