/*
 * Exercises Result through a small failing function, with equal value and error types, with a
 * move-only value and with void.
 */
#include "shared/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nolt_shared {
namespace {

Result<int, std::string> half(int n) {
  if (n % 2 != 0) return err(std::string("odd"));
  // The plain int converts to the success side; err() above selects the error side.
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto good = half(4);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, SameTypeOnBothSidesStaysApart) {
  Result<std::string, std::string> value = std::string("v");
  // Both sides are strings here, so only the Unexpected wrapper from err() marks this as an error.
  Result<std::string, std::string> error = err(std::string("e"));
  EXPECT_TRUE(value.ok());
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(error.error(), "e");
}

TEST(Result, MovesOnlyTypes) {
  Result<std::unique_ptr<int>, int> r = std::make_unique<int>(7);
  // std::move selects the overload that gives the pointer away; a unique_ptr can't be copied out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
  Result<void, int> done;
  EXPECT_TRUE(done);
  Result<void, int> failed = err(3);
  EXPECT_EQ(failed.error(), 3);
}

}  // namespace
}  // namespace nolt_shared
