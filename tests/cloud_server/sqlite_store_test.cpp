// The store on a real SQLite file: migration of older files, damaged and locked files, and
// secrets at rest. The rules both engines share are in store_test.cpp.

#include "cloud_server/sql_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cloud_server/secrets.hpp"
#include "support/temp_dir.hpp"

namespace nimbrel::cloud {
namespace {

using ::testing::HasSubstr;
using test::TempDir;

// A raw connection for setting up and inspecting files behind the store's back.
struct Raw {
  explicit Raw(const std::filesystem::path& file) { sqlite3_open(file.c_str(), &db); }
  ~Raw() { sqlite3_close(db); }
  int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
  std::string one(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  sqlite3* db = nullptr;
};

NewEnrolment enrolment(const std::string& code, const std::string& pollToken, double now,
                       const std::string& localId = "local") {
  return NewEnrolment{code, tokenHash(pollToken), localId, "Desk", "linux", "1.0", "127.0.0.1",
                      now, now + 600, {}};
}

TEST(SqliteStore, CreatesTheLatestSchemaInWalMode) {
  TempDir dir;
  auto store = openSqliteStore(dir / "db", {});
  EXPECT_EQ(store->schemaVersion(), static_cast<int>(schemaMigrations(SqlDialect::sqlite).size()));
  Raw raw(dir / "db");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
}

TEST(SqliteStore, MigratesAnOlderDatabaseAndKeepsItsData) {
  TempDir dir;
  {
    Raw raw(dir / "db");
    ASSERT_EQ(raw.exec(std::string(schemaMigrations(SqlDialect::sqlite)[0])), SQLITE_OK);
    ASSERT_EQ(raw.exec("PRAGMA user_version=1"), SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO accounts(name, email, token_hash, created_at) "
                       "VALUES ('alice', 'a@example.org', '" + tokenHash("acct") + "', 1)"),
              SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO hosts(id, account_id, local_id, name, os, version, token_hash, "
                       "created_at) VALUES ('h23456789abcdefghijkm', 1, 'L', 'Desk', 'linux', "
                       "'1.0', '" + tokenHash("host") + "', 1)"),
              SQLITE_OK);
  }
  auto store = openSqliteStore(dir / "db", {});
  EXPECT_EQ(store->schemaVersion(), static_cast<int>(schemaMigrations(SqlDialect::sqlite).size()));
  ASSERT_TRUE(store->accountByToken(tokenHash("acct")));
  const auto host = store->hostByToken(tokenHash("host"));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->name, "Desk");
  EXPECT_EQ(host->lastSeen, 0);
  // The new tables work.
  store->addRelayToken(tokenHash("relay"), host->id, 100);
  EXPECT_EQ(store->relayToken(tokenHash("relay"), 50).state, Credential::State::valid);
}

// A database of version 2 with a computer in an account and an enrolment under its local id
// waiting for a claim: the enrolment, from before enrolments could prove anything, is claimed
// beside the computer and takes nothing away.
TEST(SqliteStore, MigratesVersionTwoAndItsOpenEnrolmentsProveNothing) {
  TempDir dir;
  {
    Raw raw(dir / "db");
    ASSERT_EQ(raw.exec(std::string(schemaMigrations(SqlDialect::sqlite)[0])), SQLITE_OK);
    ASSERT_EQ(raw.exec(std::string(schemaMigrations(SqlDialect::sqlite)[1])), SQLITE_OK);
    ASSERT_EQ(raw.exec("PRAGMA user_version=2"), SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO accounts(name, email, token_hash, created_at) "
                       "VALUES ('alice', '', '" + tokenHash("acct") + "', 1)"),
              SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO hosts(id, account_id, local_id, name, os, version, token_hash, "
                       "created_at) VALUES ('h23456789abcdefghijkm', 1, 'L', 'Desk', 'linux', "
                       "'1.0', '" + tokenHash("host") + "', 1)"),
              SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO enrolments(code, poll_hash, local_id, name, os, version, "
                       "created_at, expires_at) VALUES ('ABCD-EFGH', '" + tokenHash("poll") +
                       "', 'L', 'Desk', 'linux', '1.0', 1, 600)"),
              SQLITE_OK);
  }
  auto store = openSqliteStore(dir / "db", {});
  EXPECT_EQ(store->schemaVersion(), static_cast<int>(schemaMigrations(SqlDialect::sqlite).size()));
  const auto account = store->accountByName("alice");
  ASSERT_TRUE(account);
  const auto claim = store->claim("ABCD-EFGH", account->id, newHostId(), 2);
  ASSERT_EQ(claim.state, ClaimResult::State::claimed);
  EXPECT_TRUE(claim.replacedHostIds.empty());
  EXPECT_EQ(claim.keptHostIds, (std::vector<std::string>{"h23456789abcdefghijkm"}));
  EXPECT_TRUE(store->hostByToken(tokenHash("host")));
  EXPECT_EQ(store->hosts(account->id).size(), 2u);
}

TEST(SqliteStore, RefusesFilesItCannotUseWithAClearReason) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not a database",
       [](const std::filesystem::path& file) {
         test::writeFile(file, std::string(8192, 'z'));
       },
       "is damaged"},
      {"a newer schema",
       [](const std::filesystem::path& file) {
         Raw raw(file);
         raw.exec("PRAGMA user_version=99");
       },
       "schema version 99, newer than this program knows"},
      {"missing and not to be created", [](const std::filesystem::path&) {}, "no database at"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir / ("db" + std::to_string(n++));
    c.prepare(file);
    const std::string before = std::filesystem::exists(file) ? test::readFile(file) : "";
    try {
      openSqliteStore(file, {std::string(c.what) != "missing and not to be created", 100, true});
      ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), HasSubstr(file.string()));
    }
    // Nothing was put in its place.
    if (!before.empty()) {
      EXPECT_TRUE(test::readFile(file) == before);
    }
  }
}

TEST(SqliteStore, ALockHeldTooLongIsReportedNotWaitedOutForever) {
  TempDir dir;
  auto store = openSqliteStore(dir / "db", {true, 100, false});
  Raw other(dir / "db");
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  try {
    store->addAccount("alice", "", tokenHash("t"), 1, false);
    ADD_FAILURE() << "wrote through an exclusive lock";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("is locked by another process"));
  }
  EXPECT_THROW(openSqliteStore(dir / "db", {true, 100, false}), StoreError);
  other.exec("COMMIT");
  EXPECT_NO_THROW(store->addAccount("alice", "", tokenHash("t"), 1, false));
}

TEST(SqliteStore, KeepsOnlyHashesOfSecrets) {
  TempDir dir;
  const std::string accountToken = randomToken(), pollToken = randomToken(),
                    hostToken = randomToken(), relayToken = randomToken(), ticket = randomToken();
  {
    auto store = openSqliteStore(dir / "db", {});
    const auto account = store->addAccount("alice", "", tokenHash(accountToken), 1, false);
    ASSERT_TRUE(store->addEnrolment(enrolment("ABCD-EFGH", pollToken, 1)));
    const auto claim = store->claim("ABCD-EFGH", account.id, newHostId(), 2);
    ASSERT_EQ(claim.state, ClaimResult::State::claimed);
    ASSERT_EQ(store->pollEnrolment(tokenHash(pollToken), tokenHash(hostToken), 3).state,
              PollResult::State::claimed);
    store->addRelayToken(tokenHash(relayToken), claim.host.id, 100);
    store->addTicket(tokenHash(ticket), claim.host.id, account.id, 100);
  }
  std::string everything;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    everything += test::readFile(entry.path());
  }
  for (const auto& secret : {accountToken, pollToken, hostToken, relayToken, ticket}) {
    EXPECT_EQ(everything.find(secret), std::string::npos);
    EXPECT_NE(everything.find(tokenHash(secret)), std::string::npos);
  }
}

}  // namespace
}  // namespace nimbrel::cloud
