// Two instances of the service in this process on one PostgreSQL database: a client that lands
// on one reaches a host whose control connection is on the other (its session socket sent
// where the "incoming" message's instance says, as the load balancer does by the routing
// header), and a host whose instance stopped noting it shows offline and returns through a live
// one, which the first then lets go; an operator at one instance sees and ends a session the
// other carries. The messages between instances are read by a table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "cloud_server/cloud_test_support.hpp"
#include "cloud_server/postgres_cluster.hpp"
#include "cloud_server/relay_cluster.hpp"
#include "cloud_server/secrets.hpp"

namespace nimbrel::cloud::test {
namespace {

namespace json = boost::json;

// Whether `service` lists `hostId` online for alice (whose token `token` is) within 10 s.
bool becomesOnline(Service& service, const std::string& token, const std::string& hostId,
                   bool online = true) {
  for (int i = 0; i < 500; ++i) {
    const auto hosts = http(service.port(), "GET", "/v1/hosts", "", token).json();
    for (const auto& entry : hosts.at("hosts").as_array()) {
      if (entry.at("id").as_string() == hostId && entry.at("online").as_bool() == online) return true;
    }
    std::this_thread::sleep_for(20ms);  // the other instance's worker writes the presence
  }
  return false;
}

std::string ticketAt(Service& service, const std::string& hostId, const std::string& token) {
  const auto answer = http(service.port(), "POST", "/v1/hosts/" + hostId + "/ticket", "", token);
  EXPECT_EQ(answer.status, 200) << answer.body;
  return std::string(answer.json().at("ticket").as_string());
}

TEST(CloudCluster, AClientOnOneInstanceReachesAHostHeldByTheOther) {
  const std::string url = PostgresCluster::shared().newDatabase();
  Service a(Limits{}, {"alice"}, ClusterMember{url, "a"});
  Service b(Limits{}, {}, ClusterMember{url, "b"});
  const std::string alice = a.accountToken("alice");
  const auto host = a.enrolAndClaim("h");
  const std::string relayToken = a.relayToken(host.token);
  RelayHost relayHost(a.port(), relayToken);
  ASSERT_TRUE(becomesOnline(b, alice, host.id));

  WsClient client(b.port(), "/v2/client/" + host.id + "?ticket=" + ticketAt(b, host.id, alice));
  const auto incoming = json::parse(relayHost.control.read().bytes).as_object();
  EXPECT_EQ(incoming.at("t").as_string(), "incoming");
  EXPECT_EQ(incoming.at("instance").as_string(), "b");
  WsClient session(b.port(), "/v2/host/session/" + std::string(incoming.at("sid").as_string()),
                   relayToken);
  client.send("from the client", false);
  EXPECT_EQ(session.read().bytes, "from the client");
  session.send("from the host", false);
  EXPECT_EQ(client.read().bytes, "from the host");

  // A host held here is announced with this instance's name.
  WsClient local(a.port(), "/v2/client/" + host.id + "?ticket=" + a.ticket(host.id));
  EXPECT_EQ(json::parse(relayHost.control.read().bytes).at("instance").as_string(), "a");
}

TEST(CloudCluster, AHostOfAnInstanceThatStoppedNotingItShowsOfflineAndReturnsThroughAnother) {
  const std::string url = PostgresCluster::shared().newDatabase();
  Service a(Limits{}, {"alice"}, ClusterMember{url, "a"});
  Service b(Limits{}, {}, ClusterMember{url, "b"});
  const std::string alice = a.accountToken("alice");
  const auto host = a.enrolAndClaim("h");
  RelayHost atA(a.port(), a.relayToken(host.token));
  ASSERT_TRUE(becomesOnline(b, alice, host.id));

  // B's clock passes A's last note by more than the presence time-out: A counts as dead.
  b.advance(Limits{}.presenceTimeout + 1);
  EXPECT_TRUE(becomesOnline(b, alice, host.id, false));
  const auto ticket = http(b.port(), "POST", "/v1/hosts/" + host.id + "/ticket", "", alice);
  EXPECT_EQ(ticket.json().at("online"), false);

  // The host comes back through B; A, noting its hosts again, finds it taken and lets it go.
  b.advance(-Limits{}.presenceTimeout - 1);
  RelayHost atB(b.port(), b.relayToken(host.token));
  a.advance(Limits{}.presenceInterval + 1);
  EXPECT_EQ(atA.control.closeCode(), 4409);
  EXPECT_TRUE(becomesOnline(a, alice, host.id));
}

// An operator asking one instance sees the sessions another carries (as it last shared them)
// and ends one there.
TEST(CloudCluster, TheOperatorSeesAndEndsASessionCarriedByAnotherInstance) {
  const std::string url = PostgresCluster::shared().newDatabase();
  Service a(Limits{}, {"alice"}, ClusterMember{url, "a"});
  Service b(Limits{}, {}, ClusterMember{url, "b"});
  const std::string olga = addOperator(a);
  const auto host = a.enrolAndClaim("h");
  RelayHost relayHost(b.port(), b.relayToken(host.token));
  WsClient client(b.port(),
                  "/v2/client/" + host.id + "?ticket=" + ticketAt(b, host.id, a.accountToken("alice")));
  auto session = relayHost.acceptSession();
  client.send("hello host", false);
  EXPECT_EQ(session->read().bytes, "hello host");

  // B shares its sessions as it refreshes its presence.
  b.advance(Limits{}.presenceInterval + 1);
  a.advance(Limits{}.presenceInterval + 1);
  json::array sessions;
  for (int i = 0; i < 500 && sessions.empty(); ++i) {
    sessions = http(a.port(), "GET", "/v1/operator/overview", "", olga).json().at("sessions").as_array();
    if (sessions.empty()) std::this_thread::sleep_for(20ms);  // B's next housekeeping round
  }
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("instance").as_string(), "b");
  EXPECT_EQ(sessions[0].at("host_id").as_string(), host.id);
  EXPECT_EQ(sessions[0].at("bytes_to_host").to_number<int>(), 10);
  const std::string sid(sessions[0].at("sid").as_string());

  const auto ended = http(a.port(), "DELETE", "/v1/operator/sessions/" + sid, "", olga);
  EXPECT_EQ(ended.status, 202) << ended.body;
  EXPECT_EQ(ended.json().at("instance").as_string(), "b");
  EXPECT_EQ(client.closeCode(), 1008);
  EXPECT_EQ(session->closeCode(), 1008);
  EXPECT_TRUE(http(a.port(), "GET", "/v1/operator/overview", "", olga).json().at("sessions").as_array().empty());
  EXPECT_EQ(http(a.port(), "DELETE", "/v1/operator/sessions/" + sid, "", olga).status, 404);
}

TEST(CloudCluster, MessagesBetweenInstancesAreReadStrictly) {
  const std::string sid = newSessionId();
  const std::string hostId = newHostId();
  const auto parsed = parseClusterMessage("incoming a " + sid + " " + hostId + " b");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, ClusterMessage::Kind::incoming);
  EXPECT_EQ(parsed->instance, "a");
  EXPECT_EQ(parsed->from, "b");
  EXPECT_EQ(clusterMessageText(*parsed), "incoming a " + sid + " " + hostId + " b");
  const auto end = parseClusterMessage("end b " + sid);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, ClusterMessage::Kind::end);
  EXPECT_EQ(end->instance, "b");
  EXPECT_EQ(end->sid, sid);
  EXPECT_EQ(clusterMessageText(*end), "end b " + sid);
  for (const std::string& bad : {std::string(""), "incoming a " + sid + " " + hostId,
                                "incoming a not-a-sid " + hostId + " b",
                                "incoming a " + sid + " not-a-host b", std::string("end a"),
                                std::string("end a not-a-sid"), "end a " + sid + " extra",
                                "incoming a " + sid + " " + hostId + " b extra"}) {
    EXPECT_FALSE(parseClusterMessage(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbrel::cloud::test
