/*
 * Checks randomBytes: requests for zero and 32 bytes come back at exactly that length, two 32-byte
 * draws differ, and a request for INT_MAX + 1 bytes throws std::runtime_error with a message
 * naming the size.
 */
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

namespace nimbrel {
namespace {

TEST(RandomBytes, GivesTheRequestedLengthAndFreshBytes) {
  EXPECT_EQ(randomBytes(0).size(), 0u);
  const Bytes a = randomBytes(32);
  const Bytes b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(RandomBytes, ARequestTooLargeForOneCallFailsWithItsSize) {
  // One past INT_MAX, a size the test expects a single call to refuse.
  const std::size_t tooMany = std::size_t{INT_MAX} + 1;
  try {
    randomBytes(tooMany);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "secure random generator failed: " +
                                             std::to_string(tooMany) + " bytes asked for at once");
  }
}

}  // namespace
}  // namespace nimbrel
