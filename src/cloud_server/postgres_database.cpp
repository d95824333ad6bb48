/*
 * Implements SqlDatabase over one libpq connection. Parameters travel as text with explicit type
 * ids, and result values come back as SqlValues converted by column type. Every failure becomes a
 * StoreError carrying the first line of the server's message. Outside a transaction each statement
 * first reconnects a dropped connection. Inside one it does not, so the transaction fails rather
 * than carrying on in a new session. runUnlessDuplicate answers a unique-key violation with an
 * empty optional, using a savepoint when a transaction is open.
 */
#include "cloud_server/postgres_database.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>

#include "cloud_server/store.hpp"

namespace nimbrel::cloud {

namespace {

// Type ids from the server's catalogue (pg_type), stable across versions.
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700, kFloat8 = 701;
// The SQLSTATE code for a unique-key violation, compared with the field PQresultErrorField
// returns.
constexpr std::string_view kUniqueViolation = "23505";

// Lets unique_ptr call PQclear, so a result is freed on every return and throw path.
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq messages can run over several lines; only the first goes into error text, and a null
// pointer gives an empty string.
std::string firstLine(const char* text) {
  std::string out = text ? text : "";
  if (const auto end = out.find('\n'); end != std::string::npos) out.erase(end);
  return out;
}

std::string numberText(double value) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// libpq hands every value over as text. Integer and floating column types are parsed through
// SqlRow's converters, and every other type stays text. A boolean column therefore arrives as "t"
// or "f", which schemaVersion compares against.
SqlValue column(const PGresult* result, int row, int c) {
  if (PQgetisnull(result, row, c)) return nullptr;
  const std::string text(PQgetvalue(result, row, c),
                         static_cast<std::size_t>(PQgetlength(result, row, c)));
  switch (PQftype(result, c)) {
    case kInt2:
    case kInt4:
    case kInt8: return SqlRow({text}).integer(0);
    case kFloat4:
    case kFloat8: return SqlRow({text}).real(0);
    default: return text;
  }
}

}  // namespace

bool isPostgresUrl(std::string_view store) {
  return store.starts_with("postgresql://") || store.starts_with("postgres://");
}

PostgresDatabase::PostgresDatabase(pg_conn* connection) : connection_(connection) {
  // Only the database, host and port go into the name, so describe() and the error messages built
  // from it leave out the URL's other parts.
  name_ = std::string("postgresql database ") + PQdb(connection) + " on " + PQhost(connection) +
          ":" + PQport(connection);
  // Notices ("…already exists, skipping") are for people at a terminal, not the service's log.
  PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
}

PostgresDatabase::~PostgresDatabase() { PQfinish(connection_); }

std::unique_ptr<PostgresDatabase> PostgresDatabase::open(const std::string& url,
                                                         int connectTimeoutSeconds) {
  const std::string timeout = std::to_string(connectTimeoutSeconds);
  // Parallel, null-terminated key and value arrays. The URL goes in as dbname and is expanded
  // because the last argument is 1.
  const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
  const char* values[] = {url.c_str(), timeout.c_str(), "nimbrel-cloud", nullptr};
  // expand_dbname: the URL's own settings win over these defaults.
  PGconn* connection = PQconnectdbParams(keys, values, 1);
  // A null connection means libpq could not allocate one. Otherwise a failed connection still has
  // to be freed with PQfinish, which happens before the throw.
  if (!connection) throw StoreError("cannot reach the PostgreSQL database: out of memory");
  if (PQstatus(connection) != CONNECTION_OK) {
    const std::string why = firstLine(PQerrorMessage(connection));
    PQfinish(connection);
    throw StoreError("cannot reach the PostgreSQL database (" + why + ")");
  }
  return std::unique_ptr<PostgresDatabase>(new PostgresDatabase(connection));
}

void PostgresDatabase::ensureConnected() {
  // PQreset reconnects with the same parameters; if the connection is still not OK, the call
  // throws.
  if (PQstatus(connection_) == CONNECTION_OK) return;
  PQreset(connection_);
  if (PQstatus(connection_) != CONNECTION_OK) {
    throw StoreError("cannot reach the " + name_ + " (" + firstLine(PQerrorMessage(connection_)) +
                     ")");
  }
}

std::optional<SqlResult> PostgresDatabase::execute(std::string_view sql,
                                                   const std::vector<SqlValue>& params,
                                                   bool duplicateIsAnswer) {
  // No reconnection inside a transaction: a reset would run later statements in a fresh session,
  // outside the transaction.
  if (!inTransaction_) ensureConnected();
  // texts owns the strings whose pointers go into values, so it must outlive PQexecParams. A
  // parameter of any other alternative keeps a null pointer and type 0, and is sent as SQL NULL.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  std::vector<Oid> types(params.size(), 0);
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (const auto* s = std::get_if<std::string>(&params[i])) {
      texts[i] = *s;
      types[i] = kText;
    } else if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      texts[i] = std::to_string(*n);
      types[i] = kInt8;
    } else if (const auto* d = std::get_if<double>(&params[i])) {
      texts[i] = numberText(*d);
      types[i] = kFloat8;
    } else {
      continue;  // NULL
    }
    values[i] = texts[i].c_str();
  }
  const std::string statement(sql);
  Result result(PQexecParams(connection_, statement.c_str(), static_cast<int>(params.size()),
                             types.data(), values.data(), nullptr, nullptr, 0));
  // A null result is treated as a fatal error, with the connection's own message used below.
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    // Only a unique violation becomes nullopt, and only when the caller asked for it; every other
    // error throws.
    if (duplicateIsAnswer && state && state == kUniqueViolation) return std::nullopt;
    const std::string why = firstLine(result ? PQresultErrorMessage(result.get())
                                             : PQerrorMessage(connection_));
    // A broken connection is reported as lost, to tell it apart from a statement the server
    // refused.
    if (PQstatus(connection_) != CONNECTION_OK) {
      throw StoreError("lost the connection to the " + name_ + " (" + why + ")");
    }
    throw StoreError(name_ + ": a statement failed (" + why + ")");
  }
  SqlResult out;
  const int rows = PQntuples(result.get());
  const int columns = PQnfields(result.get());
  out.rows.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    std::vector<SqlValue> row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(column(result.get(), r, c));
    out.rows.emplace_back(std::move(row));
  }
  // PQcmdTuples gives the affected row count as text. It is empty for commands without one, which
  // becomes 0.
  const char* changed = PQcmdTuples(result.get());
  out.changed = changed && *changed ? std::atoll(changed) : 0;
  return out;
}

SqlResult PostgresDatabase::run(std::string_view sql, const std::vector<SqlValue>& params) {
  // With duplicateIsAnswer false, execute either throws or returns a result, so the optional
  // always holds one here.
  return *execute(sql, params, false);
}

std::optional<SqlResult> PostgresDatabase::runUnlessDuplicate(std::string_view sql,
                                                              const std::vector<SqlValue>& params) {
  // A refused statement ends a PostgreSQL transaction; a savepoint keeps the rest of it.
  if (!inTransaction_) return execute(sql, params, true);
  // After a duplicate, the transaction stays unusable until the rollback to the savepoint. Any
  // other error throws past both script calls and leaves the savepoint to the caller's rollback.
  script("SAVEPOINT unless_duplicate");
  auto result = execute(sql, params, true);
  script(result ? "RELEASE SAVEPOINT unless_duplicate" : "ROLLBACK TO SAVEPOINT unless_duplicate");
  return result;
}

// PQexec sends plain text with no parameters and can take several statements; their rows are not
// returned.
void PostgresDatabase::script(std::string_view sql) {
  if (!inTransaction_) ensureConnected();
  const std::string text(sql);
  Result result(PQexec(connection_, text.c_str()));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw StoreError(name_ + ": a statement failed (" +
                     firstLine(result ? PQresultErrorMessage(result.get())
                                      : PQerrorMessage(connection_)) + ")");
  }
}

void PostgresDatabase::begin() {
  script("BEGIN");
  // The flag is set only after BEGIN has succeeded, so a failed BEGIN leaves statements free to
  // reconnect.
  inTransaction_ = true;
}

void PostgresDatabase::commit() {
  // The flag is cleared before COMMIT, so even if COMMIT throws, the next statement may reconnect.
  inTransaction_ = false;
  script("COMMIT");
}

void PostgresDatabase::rollback() noexcept {
  inTransaction_ = false;
  // The result is discarded so nothing can throw. A dropped connection is left for the next
  // statement's reconnect.
  if (PQstatus(connection_) == CONNECTION_OK) PQclear(PQexec(connection_, "ROLLBACK"));
}

int PostgresDatabase::schemaVersion() {
  // Read without creating anything: a new database stays untouched until it is migrated.
  const SqlResult exists = run("SELECT to_regclass('schema_version') IS NOT NULL");
  // to_regclass yields NULL for a missing table, so IS NOT NULL answers with a boolean, which
  // arrives as the text "t" or "f".
  if (exists.first().text(0) != "t") return 0;
  const SqlResult version = run("SELECT version FROM schema_version");
  return version.empty() ? 0 : static_cast<int>(version.first().integer(0));
}

void PostgresDatabase::setSchemaVersion(int version) {
  // Keeps exactly one row: the table is created on first use and emptied before the new version is
  // inserted.
  script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  script("DELETE FROM schema_version");
  run("INSERT INTO schema_version(version) VALUES ($1)", {std::int64_t{version}});
}

}  // namespace nimbrel::cloud
