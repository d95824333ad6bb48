/*
 * Reads one typed field from a JSON object: a missing key or a value of another type gives an
 * empty string or no number, and integers come back converted to double.
 */
#include "cloud/json_fields.hpp"

#include <boost/json/value.hpp>

namespace nimbrel {

std::string textAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::optional<double> numberAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

}  // namespace nimbrel
