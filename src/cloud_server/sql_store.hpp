#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_server/sql_database.hpp"
#include "cloud_server/sqlite_database.hpp"
#include "cloud_server/store.hpp"

namespace nimbrel::cloud {

// The schema's steps for an engine, oldest first; a database at version N has had the first N
// applied. Step N means the same tables and columns on either engine.
const std::vector<std::string_view>& schemaMigrations(SqlDialect dialect);

// The store in SQL, written once for both engines. Opening migrates an older schema in one
// transaction (several instances starting together migrate one after the other); a database
// newer than this program is refused with a clear text and left untouched.
//
// Every write that two instances could race on decides in one conditional statement (a ticket
// is taken by the DELETE that removes it, a claim by the UPDATE that links its enrolment), so
// that no interleaving on PostgreSQL hands out one thing twice.
class SqlStore final : public Store {
 public:
  static std::unique_ptr<SqlStore> open(std::unique_ptr<SqlDatabase> database);
  ~SqlStore() override;

  int schemaVersion();
  SqlDatabase& database() { return *db_; }

  Account addAccount(const std::string& name, const std::string& email,
                     const std::string& tokenHash, double now, bool isOperator) override;
  std::optional<Account> accountByName(const std::string& name) override;
  std::optional<Account> accountByToken(const std::string& tokenHash) override;
  std::vector<Account> accounts() override;
  bool addEnrolment(const NewEnrolment& enrolment) override;
  PollResult pollEnrolment(const std::string& pollHash, const std::string& newHostTokenHash,
                           double now) override;
  ClaimResult claim(const std::string& code, std::int64_t accountId, const std::string& newHostId,
                    double now) override;
  std::optional<HostRecord> hostByToken(const std::string& tokenHash) override;
  std::optional<HostRecord> host(const std::string& hostId) override;
  std::vector<HostRecord> hosts(std::int64_t accountId) override;
  void touchHost(const std::string& hostId, const std::string& name, const std::string& version,
                 double now) override;
  bool removeHost(const std::string& hostId, std::int64_t accountId, double now) override;
  std::vector<std::string> goneAmong(const std::vector<std::string>& hostIds) override;
  void addRelayToken(const std::string& tokenHash, const std::string& hostId,
                     double expiresAt) override;
  Credential relayToken(const std::string& tokenHash, double now) override;
  void addTicket(const std::string& ticketHash, const std::string& hostId, std::int64_t accountId,
                 double expiresAt) override;
  Credential takeTicket(const std::string& ticketHash, double now) override;
  void purge(double now, double removedBefore) override;
  std::int64_t externalChanges() override;
  void notePresence(const std::string& hostId, const std::string& instance,
                    const std::string& relayTokenHash, double now) override;
  void dropPresence(const std::string& hostId, const std::string& instance) override;
  std::vector<std::string> refreshPresence(const std::string& instance,
                                           const std::vector<std::string>& hostIds,
                                           double now) override;
  std::optional<std::string> presenceOf(const std::string& hostId, double freshAfter) override;
  bool isLiveControlToken(const std::string& relayTokenHash, double freshAfter) override;
  void shareSessions(const std::string& instance, const std::vector<SharedSession>& sessions,
                     double now) override;
  std::vector<SharedSession> sharedSessions(double freshAfter) override;
  void forgetSharedSession(const std::string& sid) override;
  void publish(const std::string& message) override;

 private:
  explicit SqlStore(std::unique_ptr<SqlDatabase> database);
  void migrate();
  // Counts a change that other processes and instances must see (a host removed).
  void noteRemoval();

  std::unique_ptr<SqlDatabase> db_;
};

// The store in one SQLite file (the service's default).
std::unique_ptr<SqlStore> openSqliteStore(const std::filesystem::path& file,
                                          SqliteDatabase::Options options);
// The channel instances of one PostgreSQL store tell each other things on (LISTEN/NOTIFY).
inline constexpr const char* kRelayChannel = "nimbrel_relay";

// The store in a PostgreSQL database, for several instances of the service.
std::unique_ptr<SqlStore> openPostgresStore(const std::string& url);

}  // namespace nimbrel::cloud
