/*
 * Checks that textAt gives a member's text only when it is a JSON string, and "" for numbers,
 * null, arrays and absent keys, and that numberAt gives integers and reals alike but nullopt for
 * every other kind.
 */
#include "cloud/json_fields.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nimbrel {
namespace {

TEST(JsonFields, TextAndNumbersOnlyWhereTheyAreOfTheirKind) {
  const auto object =
      boost::json::parse(R"({"text":"a b","empty":"","int":7,"real":2.5,"null":null,"list":["x"]})")
          .as_object();
  const struct {
    const char* key;
    std::string text;
    std::optional<double> number;
  } cases[] = {
      {"text", "a b", std::nullopt},
      {"empty", "", std::nullopt},
      {"int", "", 7},
      {"real", "", 2.5},
      {"null", "", std::nullopt},
      {"list", "", std::nullopt},
      {"absent", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // All seven keys share one loop, so the trace names the key behind any failing expectation.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(textAt(object, c.key), c.text);
    EXPECT_EQ(numberAt(object, c.key), c.number);
  }
}

}  // namespace
}  // namespace nimbrel
