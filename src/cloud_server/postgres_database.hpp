#pragma once

#include <memory>
#include <string>

#include "cloud_server/sql_database.hpp"

struct pg_conn;

namespace nimbrel::cloud {

// A PostgreSQL database through libpq, shared by every instance of the service. A connection
// that drops (the server restarted, a fail-over) is made again at the next statement; a
// transaction it was in fails with a clear error and nothing half-done stays behind.
class PostgresDatabase final : public SqlDatabase {
 public:
  // `url` is a libpq connection URI ("postgresql://user@host/db?…") or key=value string.
  // Throws StoreError when the server cannot be reached or refuses the login.
  static std::unique_ptr<PostgresDatabase> open(const std::string& url, int connectTimeoutSeconds = 10);
  ~PostgresDatabase() override;

  SqlDialect dialect() const override { return SqlDialect::postgresql; }
  using SqlDatabase::run;
  SqlResult run(std::string_view sql, const std::vector<SqlValue>& params) override;
  std::optional<SqlResult> runUnlessDuplicate(std::string_view sql,
                                              const std::vector<SqlValue>& params) override;
  void script(std::string_view sql) override;
  void begin() override;
  void commit() override;
  void rollback() noexcept override;
  int schemaVersion() override;
  void setSchemaVersion(int version) override;
  std::string describe() const override { return name_; }

 private:
  explicit PostgresDatabase(pg_conn* connection);
  void ensureConnected();
  std::optional<SqlResult> execute(std::string_view sql, const std::vector<SqlValue>& params,
                                   bool duplicateIsAnswer);

  pg_conn* connection_;
  std::string name_;  // "postgresql database NAME on HOST:PORT", never the password
  bool inTransaction_ = false;
};

// True for a --store value that names a PostgreSQL database.
bool isPostgresUrl(std::string_view store);

}  // namespace nimbrel::cloud
