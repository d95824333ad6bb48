/*
 * Reads typed values out of an SqlRow, converting between the integer, real and text forms an
 * engine may return, and refuses a database whose schema is newer than the program knows. Text
 * that must be a number goes through parsed, which throws StoreError quoting the text it could not
 * read.
 */
#include "cloud_server/sql_database.hpp"

#include <charconv>

#include "cloud_server/store.hpp"

namespace nimbrel::cloud {

namespace {

template <typename Number>
Number parsed(const std::string& text, const char* what) {
  // from_chars, not strtod: the locale's decimal separator must not matter.
  Number out{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: from_chars skips no whitespace, so " 12" and "12abc" both
  // throw.
  if (error != std::errc() || end != text.data() + text.size()) {
    throw StoreError("the database returned \"" + text + "\" where " + what + " belongs");
  }
  return out;
}

}  // namespace

bool SqlRow::isNull(std::size_t column) const {
  // at throws std::out_of_range for a column past the end, not StoreError.
  return std::holds_alternative<std::nullptr_t>(columns_.at(column));
}

std::string SqlRow::text(std::size_t column) const {
  const SqlValue& value = columns_.at(column);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  // An integer column reads as its decimal digits, so 42 gives "42".
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  return {};
}

std::int64_t SqlRow::integer(std::size_t column) const {
  const SqlValue& value = columns_.at(column);
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  // The cast truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
  if (const auto* real = std::get_if<double>(&value)) return static_cast<std::int64_t>(*real);
  if (const auto* text = std::get_if<std::string>(&value)) {
    // Text such as "17" reads as 17, while "1.5" throws because parsing stops at the '.'.
    return parsed<std::int64_t>(*text, "a whole number");
  }
  return 0;
}

double SqlRow::real(std::size_t column) const {
  const SqlValue& value = columns_.at(column);
  if (const auto* real = std::get_if<double>(&value)) return *real;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return static_cast<double>(*integer);
  // "2.5" reads as 2.5 whatever the locale's decimal separator.
  if (const auto* text = std::get_if<std::string>(&value)) return parsed<double>(*text, "a number");
  return 0;
}

void refuseNewerSchema(const SqlDatabase& db, int version, int newest) {
  // Only a version above newest is refused; an equal or older one returns without any change.
  if (version <= newest) return;
  throw StoreError("the database " + db.describe() + " has schema version " +
                   std::to_string(version) + ", newer than this program knows (" +
                   std::to_string(newest) + "); run a newer nimbrel-cloud");
}

}  // namespace nimbrel::cloud
