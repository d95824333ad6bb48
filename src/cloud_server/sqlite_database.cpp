/*
 * Implements SqlDatabase over one SQLite connection: statements written with "$N" parameters are
 * rewritten to "?N", bound from SqlValue variants, stepped to the end and copied into SqlResult
 * rows. Every SQLite failure goes through fail, which turns the primary result code into a
 * StoreError text naming the file. open must come first: it opens the connection, enables extended
 * codes and a busy timeout, refuses a newer schema before any write, then sets WAL, foreign keys
 * and full sync, and can run an integrity check.
 */
#include "cloud_server/sqlite_database.hpp"

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "cloud_server/store.hpp"

namespace nimbrel::cloud {

namespace {

// "$3" becomes "?3": SQLite numbers "?NNN" parameters as written, as PostgreSQL does "$NNN".
// The store's statements hold no "$" anywhere else.
std::string sqliteParameters(std::string_view sql) {
  // Only the "$" is replaced and its digits stay, so "a = $1 OR b = $12" becomes "a = ?1 OR b =
  // ?12"; a "$" at the very end or before a non-digit is left as it is.
  std::string out(sql);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) out[i] = '?';
  }
  return out;
}

}  // namespace

SqliteDatabase::SqliteDatabase(sqlite3* db, std::filesystem::path file)
    : db_(db), file_(std::move(file)) {}

SqliteDatabase::~SqliteDatabase() { sqlite3_close_v2(db_); }

void SqliteDatabase::fail(int code, std::string_view what) {
  // open enables extended result codes, so the low byte gives the primary code:
  // SQLITE_CONSTRAINT_UNIQUE, for example, masks to SQLITE_CONSTRAINT and falls through to the
  // generic message at the end.
  const int primary = code & 0xff;
  // Without a connection handle there is no per-connection message, so the generic text for the
  // code is used instead.
  const std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  const std::string file = file_.string();
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
    throw StoreError("the database " + file + " is damaged (" + detail +
                     "); restore it from a backup or move it away to start afresh");
  }
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    throw StoreError("the database " + file + " is locked by another process (" + detail + ")");
  }
  if (primary == SQLITE_CANTOPEN) throw StoreError("cannot open the database " + file + " (" + detail + ")");
  if (primary == SQLITE_READONLY || primary == SQLITE_PERM) {
    throw StoreError("cannot write the database " + file + " (" + detail + ")");
  }
  if (primary == SQLITE_FULL) throw StoreError("the disk holding " + file + " is full");
  throw StoreError("database " + file + ": " + std::string(what) + " failed (" + detail + ")");
}

std::optional<SqlResult> SqliteDatabase::execute(std::string_view sql,
                                                 const std::vector<SqlValue>& params,
                                                 bool duplicateIsAnswer) {
  const std::string text = sqliteParameters(sql);
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &raw, nullptr);
  // Owning the statement here finalizes it on every way out, including the StoreError that fail
  // throws while binding or stepping.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (prepared != SQLITE_OK) fail(prepared, "preparing a statement");
  // Parameters bind by position from 1; SQLITE_TRANSIENT makes SQLite copy each string, so the
  // bound text need not outlive the call.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    const SqlValue& value = params[i];
    int rc = SQLITE_OK;
    if (const auto* s = std::get_if<std::string>(&value)) {
      rc = sqlite3_bind_text(raw, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(raw, index, *n);
    } else if (const auto* d = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(raw, index, *d);
    } else {
      rc = sqlite3_bind_null(raw, index);
    }
    if (rc != SQLITE_OK) fail(rc, "binding a value");
  }
  SqlResult result;
  const int columns = sqlite3_column_count(raw);
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // Only a UNIQUE violation, and only when the caller asked for it, becomes an empty optional;
      // every other failure throws, so run, which passes false, always gets a filled result.
      if (duplicateIsAnswer && sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) {
        return std::nullopt;
      }
      fail(rc, "running a statement");
    }
    std::vector<SqlValue> row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(raw, c)) {
        case SQLITE_INTEGER: row.emplace_back(std::int64_t{sqlite3_column_int64(raw, c)}); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(raw, c)); break;
        case SQLITE_NULL: row.emplace_back(nullptr); break;
        // Text, and any column type not matched above, is copied using its byte length from
        // sqlite3_column_bytes, so embedded NUL bytes are kept.
        default: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
          row.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, c))));
        }
      }
    }
    result.rows.emplace_back(std::move(row));
  }
  // sqlite3_changes64 keeps the last write's count through reads: only writes set it.
  if (!sqlite3_stmt_readonly(raw)) result.changed = sqlite3_changes64(db_);
  return result;
}

SqlResult SqliteDatabase::run(std::string_view sql, const std::vector<SqlValue>& params) {
  return *execute(sql, params, false);
}

std::optional<SqlResult> SqliteDatabase::runUnlessDuplicate(std::string_view sql,
                                                            const std::vector<SqlValue>& params) {
  return execute(sql, params, true);
}

void SqliteDatabase::script(std::string_view sql) {
  char* message = nullptr;
  const std::string text(sql);
  // sqlite3_exec runs each statement in the text in turn, so one call can carry several
  // statements; the message buffer is freed unread because fail reads sqlite3_errmsg instead.
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) fail(rc, "a statement");
}

// IMMEDIATE takes the write lock when the transaction starts, so waiting on another writer happens
// here under the busy timeout rather than at a later statement's first write.
void SqliteDatabase::begin() { script("BEGIN IMMEDIATE"); }
void SqliteDatabase::commit() { script("COMMIT"); }
// The result is ignored so that rollback can run from destructors and error paths without
// throwing.
void SqliteDatabase::rollback() noexcept { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

int SqliteDatabase::schemaVersion() {
  return static_cast<int>(run("PRAGMA user_version").first().integer(0));
}

void SqliteDatabase::setSchemaVersion(int version) {
  script("PRAGMA user_version=" + std::to_string(version));
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::open(const std::filesystem::path& file,
                                                     Options options) {
  std::error_code ignored;
  // The error code is ignored, so a path whose existence cannot be checked counts as missing.
  if (!options.create && !std::filesystem::exists(file, ignored)) {
    throw StoreError("no database at " + file.string());
  }
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so one SqliteDatabase must be used
  // from one thread at a time.
  const int flags = SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0) |
                    SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  // The wrapper is made before the result is checked so that fail can name the file and the
  // destructor closes whatever handle sqlite3_open_v2 returned.
  std::unique_ptr<SqliteDatabase> database(new SqliteDatabase(db, file));
  if (rc != SQLITE_OK) database->fail(rc, "opening");
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, options.busyTimeoutMs);
  // The first read of the file: one that is not a database, or whose schema is newer than this
  // program, is refused here, before anything (even the journal mode) is written to it.
  refuseNewerSchema(*database, database->schemaVersion(), options.newestSchema);
  // journal_mode answers with the mode now in force; anything other than "wal" means the switch
  // did not happen.
  const SqlResult mode = database->run("PRAGMA journal_mode=WAL");
  if (mode.empty() || mode.first().text(0) != "wal") {
    throw StoreError("the database " + file.string() + " cannot use WAL mode");
  }
  database->script("PRAGMA foreign_keys=ON");
  database->script("PRAGMA synchronous=FULL");
  if (options.check) {
    // quick_check yields the single row "ok" when it finds nothing; otherwise its first row, or an
    // empty text when there are no rows, goes into the message.
    const SqlResult check = database->run("PRAGMA quick_check");
    const std::string result = check.empty() ? "" : check.first().text(0);
    if (result != "ok") {
      throw StoreError("the database " + file.string() + " is damaged (" + result +
                       "); restore it from a backup or move it away to start afresh");
    }
  }
  return database;
}

}  // namespace nimbrel::cloud
