#pragma once

// The little the store needs of an SQL engine: statements with numbered parameters ($1, $2, …),
// their rows, how many rows they changed, transactions, and where the schema version is kept.
// Two engines stand behind it: SQLite (one file, the default) and PostgreSQL (several instances
// of the service sharing one database). Blocking; one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbrel::cloud {

enum class SqlDialect { sqlite, postgresql };

// A parameter: NULL, text, a 64-bit integer or a double.
using SqlValue = std::variant<std::nullptr_t, std::string, std::int64_t, double>;

// One row of a result, its columns as the engine typed them.
class SqlRow {
 public:
  explicit SqlRow(std::vector<SqlValue> columns) : columns_(std::move(columns)) {}

  bool isNull(std::size_t column) const;
  // Empty for NULL.
  std::string text(std::size_t column) const;
  // 0 for NULL; StoreError for text that is no number.
  std::int64_t integer(std::size_t column) const;
  double real(std::size_t column) const;

 private:
  std::vector<SqlValue> columns_;
};

struct SqlResult {
  std::vector<SqlRow> rows;
  std::int64_t changed = 0;  // rows inserted, updated or deleted

  bool empty() const { return rows.empty(); }
  const SqlRow& first() const { return rows.at(0); }
};

class SqlDatabase {
 public:
  virtual ~SqlDatabase() = default;

  virtual SqlDialect dialect() const = 0;

  // Runs one statement. Throws StoreError with a clear text when it fails.
  virtual SqlResult run(std::string_view sql, const std::vector<SqlValue>& params) = 0;
  SqlResult run(std::string_view sql) { return run(sql, {}); }
  // The same, but nothing (rather than an error) when a UNIQUE constraint refused it.
  virtual std::optional<SqlResult> runUnlessDuplicate(std::string_view sql,
                                                      const std::vector<SqlValue>& params) = 0;
  // Runs statements separated by ";" without parameters (a schema step).
  virtual void script(std::string_view sql) = 0;

  // A write transaction: on SQLite it takes the file's write lock at once, so that two
  // processes never both read and then both write.
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;

  // The version of the schema the database holds; 0 for a new one.
  virtual int schemaVersion() = 0;
  // Within a transaction.
  virtual void setSchemaVersion(int version) = 0;

  // What to call the database in messages: its file, or its server and name.
  virtual std::string describe() const = 0;
};

// Refuses a schema version newer than `newest` (StoreError saying so, naming the database).
void refuseNewerSchema(const SqlDatabase& db, int version, int newest);

// begin() … commit(), rolled back when left by an exception.
class SqlTransaction {
 public:
  explicit SqlTransaction(SqlDatabase& db) : db_(db) { db_.begin(); }
  ~SqlTransaction() {
    if (!done_) db_.rollback();
  }
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;
  void commit() {
    db_.commit();
    done_ = true;
  }

 private:
  SqlDatabase& db_;
  bool done_ = false;
};

}  // namespace nimbrel::cloud
