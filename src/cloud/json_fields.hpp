#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The text at `key`; empty when it is absent or not text.
std::string textAt(const boost::json::object& object, std::string_view key);

// The number at `key`; nothing when it is absent or not a number.
std::optional<double> numberAt(const boost::json::object& object, std::string_view key);

}  // namespace nimbrel
