// Two nimbrel-cloud programs on one PostgreSQL store behind a real HAProxy configured by the
// repository's deploy/haproxy.cfg (addresses rewritten for loopback, an admin socket added):
// requests naming an instance in the routing header reach it, every connection names its
// client in a PROXY line; a real host whose control connection is on one instance is reached
// by nimbrel-client through the other (the holder drained for new connections); then the
// instance holding the host is killed, and the host comes back through the survivor and is
// reached through HAProxy again within a minute.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "cloud_server/cloud_test_support.hpp"
#include "cloud_server/haproxy_front.hpp"
#include "cloud_server/postgres_cluster.hpp"
#include "support/process.hpp"

namespace nimbrel::cloud::test {
namespace {

using nimbrel::test::Process;

const std::string kCloud = NIMBREL_CLOUD_BINARY;

std::uint16_t listeningPort(Process& service) {
  EXPECT_TRUE(service.waitForOutput(" (http", 20s)) << service.errorOutput();
  std::smatch match;
  const std::string out = service.output();
  EXPECT_TRUE(std::regex_search(out, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")));
  return match.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(match[1]));
}

// The instance that answers a health check sent through HAProxy, naming `instance` in the
// routing header, or none.
std::string instanceAnswering(std::uint16_t front, const std::string& instance) {
  std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!instance.empty()) request += "fly-force-instance-id: " + instance + "\r\n";
  const auto answer = httpRaw(front, request + "\r\n");
  return answer.status == 200 ? std::string(answer.json().at("instance").as_string()) : "";
}

TEST(CloudBehindHaproxy, AHostOnOneInstanceIsReachedThroughTheOtherAndSurvivesItsInstance) {
  TempDir dir;
  const std::string store = PostgresCluster::shared().newDatabase();
  Process add(kCloud, {"account", "add", "alice", "--store", store});
  ASSERT_EQ(add.wait(30s), 0) << add.errorOutput();
  std::string token = add.output();
  token.erase(token.find_last_not_of('\n') + 1);
  token = token.substr(token.rfind('\n') + 1);

  std::map<std::string, std::unique_ptr<Process>> instances;
  std::map<std::string, std::uint16_t> ports;
  for (const std::string id : {"a", "b"}) {
    instances[id] = std::make_unique<Process>(
        kCloud, std::vector<std::string>{"serve", "--store", store, "--listen", "127.0.0.1:0",
                                         "--instance-id", id, "--proxy-protocol"});
    ports[id] = listeningPort(*instances[id]);
  }
  HaproxyFront haproxy(ports["a"], ports["b"]);
  const std::uint16_t front = haproxy.port();
  const std::string api = haproxy.url();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(instanceAnswering(front, "a"), "a");
    EXPECT_EQ(instanceAnswering(front, "b"), "b");
  }

  const auto home = dir / "home";
  Process host(NIMBREL_HOST_BINARY,
               {"--headless", "--dry-run", "--no-advertise", "--synthetic", "cursor", "--port", "0",
                "--home", (home / "data").string(), "--api", api},
               {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "xdg").string()}});
  ASSERT_TRUE(host.waitForOutput("&c=", 30s)) << host.output() << host.errorOutput();
  std::smatch match;
  std::string out = host.output();
  ASSERT_TRUE(std::regex_search(out, match, std::regex("&c=([A-Z0-9-]+)")));
  Process claim(kCloud, {"claim", match[1], "--account", "alice", "--store", store});
  ASSERT_EQ(claim.wait(30s), 0) << claim.errorOutput();
  const std::string claimed = claim.output();
  ASSERT_TRUE(std::regex_search(claimed, match, std::regex("Claimed (\\S+)")));
  const std::string hostId = match[1];
  ASSERT_TRUE(host.waitForOutput("&cid=" + hostId, 60s)) << host.output();
  const std::string online = "host " + hostId + " online";
  std::string holder;
  for (int i = 0; i < 500 && holder.empty(); ++i) {
    for (const auto& [id, process] : instances) {
      if (process->waitForOutput(online, 10ms)) holder = id;
    }
  }
  ASSERT_FALSE(holder.empty());
  const std::string other = holder == "a" ? "b" : "a";

  out = host.output();
  std::string link;
  const std::regex pairing("nimbrel://pair\\?\\S+");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pairing); it != std::sregex_iterator();
       ++it) {
    link = (*it)[0];
  }
  const auto reach = [&](const std::string& through, const std::string& shot) {
    Process client(NIMBREL_CLIENT_BINARY, {link, "--cloud", through, "--account-token", token,
                                           "--via-relay", "--snapshot", shot, "--seconds", "1"});
    const auto status = client.wait(60s);
    EXPECT_EQ(status, 0) << client.output() << client.errorOutput();
    return status == 0 && std::filesystem::file_size(shot) > 100u;
  };
  // New connections go to the other instance: the client waits there, and the host's session
  // socket must find its way to it.
  haproxy.tell("set server instances/" + holder + " state drain");
  EXPECT_EQ(instanceAnswering(front, ""), other);
  EXPECT_TRUE(reach(api, (dir / "1.png").string()));
  EXPECT_TRUE(instances[other]->waitForOutput("held by instance " + holder, 10s))
      << instances[other]->output();
  EXPECT_TRUE(instances[other]->waitForOutput("bytes to the client", 10s))
      << instances[other]->output();
  // The service sees the client's own address, named in the PROXY line, not the balancer's.
  ASSERT_EQ(httpFrom("127.0.0.2", front, "POST", "/v1/enroll", R"({"local_id":"p"})").status, 200);
  EXPECT_TRUE(instances[other]->waitForOutput("from 127.0.0.2", 5s)) << instances[other]->output();
  haproxy.tell("set server instances/" + holder + " state ready");

  instances[holder]->signal(SIGKILL);
  instances[holder]->wait(10s);
  ASSERT_TRUE(instances[other]->waitForOutput(online, 60s)) << instances[other]->output();
  EXPECT_TRUE(reach(api, (dir / "2.png").string()));
}

}  // namespace
}  // namespace nimbrel::cloud::test
