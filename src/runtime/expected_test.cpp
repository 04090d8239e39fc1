/*
 * Checks that Expected tells value from error when both are std::string, that a move-only value
 * can be moved out, and that the void form starts as success and carries an error made by
 * unexpected.
 */
#include "runtime/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zefo {
namespace {

Expected<std::string, std::string> text(bool ok) {
  if (ok) return std::string("value");
  return unexpected(std::string("error"));
}

TEST(Expected, SameTypeForValueAndErrorMoveOnlyAndVoid) {
  // Value and error of one type must still be told apart.
  const auto good = text(true);
  const auto bad = text(false);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, "value");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "error");
  EXPECT_THROW((void)bad.value(), BadExpectedAccess);

  Expected<std::unique_ptr<int>, int> owned = std::make_unique<int>(3);
  // Moving owned selects the rvalue value(), the only overload that can hand out the
  // std::unique_ptr.
  auto taken = std::move(owned).value();
  EXPECT_EQ(*taken, 3);

  Expected<void, std::string> done;
  EXPECT_TRUE(done);
  Expected<void, std::string> failed = unexpected("no");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
  EXPECT_THROW(failed.value(), BadExpectedAccess);
}

}  // namespace
}  // namespace zefo
