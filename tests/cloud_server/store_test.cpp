// The store's rules on both engines, each for real: an SQLite file, and a database of a
// PostgreSQL server started for these tests. Enrolment, claims, credentials, removals seen by
// other connections, operator accounts, the sessions instances share, and claims and tickets
// raced from two connections.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud_server/postgres_cluster.hpp"
#include "cloud_server/secrets.hpp"
#include "cloud_server/sql_store.hpp"
#include "support/temp_dir.hpp"

namespace nimbrel::cloud {
namespace {

using ::testing::HasSubstr;
using test::PostgresCluster;

NewEnrolment enrolment(const std::string& code, const std::string& pollToken, double now,
                       const std::string& localId = "local") {
  return NewEnrolment{code, tokenHash(pollToken), localId, "Desk", "linux", "1.0", "127.0.0.1",
                      now, now + 600, {}};
}

// Each test has a store of its own; open() makes one more connection to it.
class StoreTest : public ::testing::TestWithParam<SqlDialect> {
 protected:
  StoreTest() {
    if (GetParam() == SqlDialect::postgresql) url_ = PostgresCluster::shared().newDatabase();
  }
  std::unique_ptr<SqlStore> open() {
    if (!url_.empty()) return openPostgresStore(url_);
    return openSqliteStore(dir_ / "db", {});
  }

  nimbrel::test::TempDir dir_;
  std::string url_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest,
                         ::testing::Values(SqlDialect::sqlite, SqlDialect::postgresql),
                         [](const auto& engine) {
                           return engine.param == SqlDialect::sqlite ? "Sqlite" : "Postgresql";
                         });

TEST_P(StoreTest, OpensAtTheLatestSchemaAndAgainWithoutChange) {
  const int latest = static_cast<int>(schemaMigrations(GetParam()).size());
  EXPECT_EQ(open()->schemaVersion(), latest);
  EXPECT_EQ(open()->schemaVersion(), latest);
}

TEST_P(StoreTest, OperatorAccountsAreMarkedAndListed) {
  auto store = open();
  store->addAccount("ann", "ann@example.org", tokenHash("a"), 1, false);
  store->addAccount("olga", "", tokenHash("o"), 2, true);
  EXPECT_FALSE(store->accountByName("ann")->isOperator);
  EXPECT_TRUE(store->accountByToken(tokenHash("o"))->isOperator);
  const auto accounts = store->accounts();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].name, "ann");
  EXPECT_EQ(accounts[0].email, "ann@example.org");
  EXPECT_TRUE(accounts[1].isOperator);
}

// Times keep their fractions of a second (PostgreSQL's REAL would keep six digits).
TEST_P(StoreTest, TimesKeepTheirPrecision) {
  auto store = open();
  const auto alice = store->addAccount("alice", "", tokenHash("a"), 1, false);
  ASSERT_TRUE(store->addEnrolment(enrolment("ABCD-EFGH", "p", 1.8e9)));
  const auto host = store->claim("ABCD-EFGH", alice.id, newHostId(), 1800000000.123456).host;
  store->touchHost(host.id, "", "", 1800000001.654321);
  const auto read = store->host(host.id);
  ASSERT_TRUE(read);
  EXPECT_DOUBLE_EQ(read->createdAt, 1800000000.123456);
  EXPECT_DOUBLE_EQ(read->lastSeen, 1800000001.654321);
}

// Two instances racing for the same claim code or the same ticket: exactly one wins each.
TEST_P(StoreTest, RacingConnectionsClaimAndTakeEachThingOnce) {
  constexpr int kRounds = 40;
  auto setup = open();
  const auto alice = setup->addAccount("alice", "", tokenHash("a"), 1, false);
  ASSERT_TRUE(setup->addEnrolment(enrolment("ZZZZ-ZZZZ", "pz", 1)));
  const auto host = setup->claim("ZZZZ-ZZZZ", alice.id, newHostId(), 2).host;
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(setup->addEnrolment(enrolment("CODE-" + n, "p" + n, 1, "L" + n)));
    setup->addTicket(tokenHash("t" + n), host.id, alice.id, 100);
  }
  std::vector<std::atomic<int>> claims(kRounds), tickets(kRounds);
  auto race = [&](std::unique_ptr<SqlStore> store) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(i);
      claims[i] += store->claim("CODE-" + n, alice.id, newHostId(), 3).state ==
                   ClaimResult::State::claimed;
      tickets[i] += store->takeTicket(tokenHash("t" + n), 4).state == Credential::State::valid;
    }
  };
  std::thread first(race, open());
  race(open());
  first.join();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(claims[i], 1) << "code " << i;
    EXPECT_EQ(tickets[i], 1) << "ticket " << i;
  }
  EXPECT_EQ(setup->hosts(alice.id).size(), static_cast<std::size_t>(kRounds + 1));
}

// A claim removes the account's earlier host with the same local id only when the enrolment
// proved to be that host; other hosts with that id, and hosts of other accounts, stay.
TEST_P(StoreTest, AClaimReplacesOnlyTheHostItsEnrolmentProved) {
  auto store = open();
  const auto alice = store->addAccount("alice", "", tokenHash("a"), 1, false);
  const auto bob = store->addAccount("bob", "", tokenHash("b"), 1, false);
  // Alice has two computers with local id L (one enrolled beside the other), Bob one.
  std::vector<std::string> ids;
  int n = 0;
  for (const auto& account : {alice, alice, bob}) {
    const std::string code = "AAAA-AAA" + std::string(1, "CDE"[n]);
    const std::string poll = "p" + std::to_string(n);
    ASSERT_TRUE(store->addEnrolment(enrolment(code, poll, 1, "L")));
    ids.push_back(store->claim(code, account.id, newHostId(), 2).host.id);
    store->pollEnrolment(tokenHash(poll), tokenHash("t" + std::to_string(n)), 3);
    ++n;
  }
  NewEnrolment again = enrolment("BBBB-BBBB", "p9", 10, "L");
  again.provenHostId = ids[1];
  ASSERT_TRUE(store->addEnrolment(again));
  const auto claim = store->claim("BBBB-BBBB", alice.id, newHostId(), 11);
  ASSERT_EQ(claim.state, ClaimResult::State::claimed);
  EXPECT_EQ(claim.replacedHostIds, (std::vector<std::string>{ids[1]}));
  EXPECT_EQ(claim.keptHostIds, (std::vector<std::string>{ids[0]}));
  EXPECT_TRUE(store->hostByToken(tokenHash("t0")));
  EXPECT_FALSE(store->hostByToken(tokenHash("t1")));
  EXPECT_TRUE(store->hostByToken(tokenHash("t2")));  // Bob's
  // Proving Bob's computer does not replace anything of Alice's.
  NewEnrolment bobs = enrolment("CCCC-CCCC", "p10", 10, "L");
  bobs.provenHostId = ids[2];
  ASSERT_TRUE(store->addEnrolment(bobs));
  const auto other = store->claim("CCCC-CCCC", alice.id, newHostId(), 12);
  EXPECT_TRUE(other.replacedHostIds.empty());
  EXPECT_EQ(other.keptHostIds.size(), 2u);
  EXPECT_TRUE(store->hostByToken(tokenHash("t2")));
}

TEST_P(StoreTest, EnrolmentClaimAndPoll) {
  auto store = open();
  const auto alice = store->addAccount("alice", "a@example.org", tokenHash("a"), 1, false);
  EXPECT_THROW(store->addAccount("alice", "", tokenHash("b"), 1, false), StoreError);
  ASSERT_TRUE(store->addEnrolment(enrolment("ABCD-EFGH", "p1", 100)));
  EXPECT_FALSE(store->addEnrolment(enrolment("ABCD-EFGH", "p2", 100)));  // code in use

  EXPECT_EQ(store->pollEnrolment(tokenHash("nope"), tokenHash("x"), 100).state,
            PollResult::State::unknown);
  EXPECT_EQ(store->pollEnrolment(tokenHash("p1"), tokenHash("x"), 100).state,
            PollResult::State::pending);
  EXPECT_EQ(store->claim("ZZZZ-ZZZZ", alice.id, newHostId(), 100).state,
            ClaimResult::State::unknown);
  const auto claimed = store->claim("ABCD-EFGH", alice.id, newHostId(), 699);
  ASSERT_EQ(claimed.state, ClaimResult::State::claimed);
  EXPECT_EQ(store->claim("ABCD-EFGH", alice.id, newHostId(), 699).state, ClaimResult::State::taken);
  // Listed as soon as it is claimed, before its token has been handed out.
  EXPECT_TRUE(store->hosts(alice.id).size() == 1);
  const auto poll = store->pollEnrolment(tokenHash("p1"), tokenHash("t1"), 699.5);
  ASSERT_EQ(poll.state, PollResult::State::claimed);
  EXPECT_EQ(poll.host.id, claimed.host.id);
  EXPECT_EQ(poll.account.email, "a@example.org");
  EXPECT_TRUE(store->hostByToken(tokenHash("t1")));
  EXPECT_EQ(store->pollEnrolment(tokenHash("p1"), tokenHash("t2"), 700).state,
            PollResult::State::expired);
  EXPECT_TRUE(store->hostByToken(tokenHash("t1")));  // an expired poll takes nothing away

  ASSERT_TRUE(store->addEnrolment(enrolment("BBBB-CCCC", "p3", 100)));
  EXPECT_EQ(store->claim("BBBB-CCCC", alice.id, newHostId(), 700).state,
            ClaimResult::State::expired);
}

TEST_P(StoreTest, CredentialsExpireAndDieWithTheirHost) {
  auto store = open();
  const auto alice = store->addAccount("alice", "", tokenHash("a"), 1, false);
  const auto bob = store->addAccount("bob", "", tokenHash("b"), 1, false);
  ASSERT_TRUE(store->addEnrolment(enrolment("ABCD-EFGH", "p", 1)));
  const auto host = store->claim("ABCD-EFGH", alice.id, newHostId(), 2).host;
  store->pollEnrolment(tokenHash("p"), tokenHash("h"), 3);
  store->addRelayToken(tokenHash("r"), host.id, 100);
  store->addTicket(tokenHash("t1"), host.id, alice.id, 100);
  store->addTicket(tokenHash("t2"), host.id, alice.id, 100);

  EXPECT_EQ(store->relayToken(tokenHash("r"), 99).state, Credential::State::valid);
  EXPECT_EQ(store->relayToken(tokenHash("r"), 99).hostId, host.id);
  EXPECT_EQ(store->relayToken(tokenHash("r"), 100).state, Credential::State::expired);
  EXPECT_EQ(store->relayToken(tokenHash("x"), 1).state, Credential::State::unknown);
  EXPECT_EQ(store->takeTicket(tokenHash("t1"), 50).state, Credential::State::valid);
  EXPECT_EQ(store->takeTicket(tokenHash("t1"), 50).state, Credential::State::unknown);  // once

  EXPECT_FALSE(store->removeHost(host.id, bob.id, 60));  // not bob's
  EXPECT_TRUE(store->removeHost(host.id, alice.id, 60));
  EXPECT_FALSE(store->removeHost(host.id, alice.id, 61));
  EXPECT_EQ(store->relayToken(tokenHash("r"), 61).state, Credential::State::removed);
  EXPECT_EQ(store->takeTicket(tokenHash("t2"), 61).state, Credential::State::unknown);
  EXPECT_FALSE(store->hostByToken(tokenHash("h")));
  EXPECT_EQ(store->goneAmong({host.id, "hnone"}), (std::vector<std::string>{host.id, "hnone"}));

  store->purge(200, 61);  // removed at 60: gone with its tokens
  EXPECT_EQ(store->relayToken(tokenHash("r"), 61).state, Credential::State::unknown);
}

// A host removed through another connection (the command line, another instance) is seen as
// a change; other writes are not, and nothing changes without a write.
TEST_P(StoreTest, SeesRemovalsMadeElsewhere) {
  auto store = open();
  auto other = open();
  const auto before = store->externalChanges();
  EXPECT_EQ(store->externalChanges(), before);
  const auto alice = other->addAccount("alice", "", tokenHash("a"), 1, false);
  ASSERT_TRUE(other->addEnrolment(enrolment("ABCD-EFGH", "p", 1)));
  const auto host = other->claim("ABCD-EFGH", alice.id, newHostId(), 2).host;
  EXPECT_EQ(store->externalChanges(), before);
  ASSERT_TRUE(other->removeHost(host.id, 0, 3));
  EXPECT_NE(store->externalChanges(), before);
  EXPECT_EQ(store->goneAmong({host.id}), (std::vector<std::string>{host.id}));
}

// Each instance's sessions replace what it shared before and nobody else's; a row not shared
// again since `freshAfter` is an instance that died; one ended elsewhere goes at once.
TEST_P(StoreTest, SharedSessionsAreEachInstancesOwnAndGoStale) {
  auto a = open();
  auto b = open();
  const std::string s1 = newSessionId(), s2 = newSessionId(), s3 = newSessionId();
  a->shareSessions("a", {{s1, "a", "h1", 10.5, 3, 4000000000}, {s2, "a", "h2", 11, 0, 0}}, 20);
  b->shareSessions("b", {{s3, "b", "h1", 12, 7, 8}}, 25);
  const auto sids = [](const std::vector<SharedSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& session : sessions) out.push_back(session.instance + ":" + session.sid);
    return out;
  };
  const auto both = b->sharedSessions(20);
  EXPECT_EQ(sids(both), (std::vector<std::string>{"a:" + s1, "a:" + s2, "b:" + s3}));
  EXPECT_EQ(both[0].hostId, "h1");
  EXPECT_DOUBLE_EQ(both[0].openedAt, 10.5);
  EXPECT_EQ(both[0].bytesToHost, 3u);
  EXPECT_EQ(both[0].bytesToClient, 4000000000u);  // past 32 bits

  a->shareSessions("a", {{s2, "a", "h2", 11, 9, 9}}, 30);  // s1 ended at a
  EXPECT_EQ(sids(b->sharedSessions(20)), (std::vector<std::string>{"a:" + s2, "b:" + s3}));
  EXPECT_EQ(sids(b->sharedSessions(26)), (std::vector<std::string>{"a:" + s2}));  // b went quiet
  a->forgetSharedSession(s2);
  EXPECT_TRUE(b->sharedSessions(26).empty());
  a->purge(100, 26);  // rows not shared since before 26 are gone for good
  EXPECT_TRUE(b->sharedSessions(0).empty());
}

TEST(PostgresStore, RefusesANewerSchemaAndAnUnreachableServer) {
  const std::string url = PostgresCluster::shared().newDatabase();
  openPostgresStore(url)->database().run("UPDATE schema_version SET version = 99");
  try {
    openPostgresStore(url);
    ADD_FAILURE() << "opened";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("schema version 99, newer than this program knows"));
    EXPECT_THAT(e.what(), HasSubstr("postgresql database"));
  }
  try {
    openPostgresStore("postgresql://nimbrel:secret-word@127.0.0.1:1/none?connect_timeout=5");
    ADD_FAILURE() << "opened";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot reach the PostgreSQL database"));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("secret-word")));
  }
}

}  // namespace
}  // namespace nimbrel::cloud
