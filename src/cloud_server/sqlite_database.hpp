#pragma once

#include <filesystem>
#include <memory>

#include "cloud_server/sql_database.hpp"

struct sqlite3;

namespace nimbrel::cloud {

// One SQLite file in WAL mode, so that the command line can read and write while the service
// runs. A file that is not a database, is damaged, or stays locked throws StoreError with a
// clear text.
class SqliteDatabase final : public SqlDatabase {
 public:
  struct Options {
    bool create = true;         // create the file when missing (else StoreError)
    int busyTimeoutMs = 5000;   // how long to wait for another process's lock
    bool check = false;         // run SQLite's quick integrity check on open
    int newestSchema = 0;       // a file with a newer schema is refused before anything is written
  };

  static std::unique_ptr<SqliteDatabase> open(const std::filesystem::path& file, Options options);
  ~SqliteDatabase() override;

  SqlDialect dialect() const override { return SqlDialect::sqlite; }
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
  std::string describe() const override { return file_.string(); }

 private:
  SqliteDatabase(sqlite3* db, std::filesystem::path file);
  std::optional<SqlResult> execute(std::string_view sql, const std::vector<SqlValue>& params,
                                   bool duplicateIsAnswer);
  [[noreturn]] void fail(int code, std::string_view what);

  sqlite3* db_;
  std::filesystem::path file_;
};

}  // namespace nimbrel::cloud
