#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace morlisk::base {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Error("odd number " + std::to_string(n));
  return n / 2;
}

Result<void> Check(bool good) {
  if (!good) return Error("check failed");
  return Ok();
}

Result<int> Quarter(int n) {
  ASSIGN_OR_RETURN(int half, Half(n));
  ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Result<int> CheckedQuarter(bool good, int n) {
  TRY(Check(good));
  return Quarter(n);
}

Result<void> QuarterIsEven(int n) {
  TRY(Quarter(n));
  ASSIGN_OR_RETURN(int q, Quarter(n));
  if (q % 2 != 0) return Error("quarter is odd");
  return Ok();
}

TEST(ResultTest, ValuesAndErrorsTravelThroughTheMacros) {
  auto q = Quarter(12);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, 3);
  EXPECT_TRUE(static_cast<bool>(q));

  EXPECT_EQ(Quarter(6).error().Text(), "odd number 3");
  EXPECT_EQ(Quarter(5).error().Text(), "odd number 5");
  EXPECT_EQ(CheckedQuarter(false, 12).error().Text(), "check failed");
  EXPECT_EQ(*CheckedQuarter(true, 12), 3);

  EXPECT_TRUE(QuarterIsEven(8).ok());
  EXPECT_EQ(QuarterIsEven(12).error().Text(), "quarter is odd");
  EXPECT_EQ(QuarterIsEven(10).error().Text(), "odd number 5");

  Result<void> ok = Ok();
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(static_cast<bool>(Check(false)));
}

// The error that comes out is the very error that went in, cause chain and all, so callers can
// still test it for a known cause.
TEST(ResultTest, TheErrorIsPassedOnUnchanged) {
  const Error root = Error::Sentinel("connection refused");
  const Error wrapped("agent: connection refused", root);
  auto fail = [&]() -> Result<std::string> { return wrapped; };
  auto via_try = [&]() -> Result<void> {
    TRY(fail());
    return Ok();
  };
  auto via_assign = [&]() -> Result<int> {
    ASSIGN_OR_RETURN(std::string s, fail());
    return static_cast<int>(s.size());
  };

  for (const Error& got : {via_try().error(), via_assign().error()}) {
    EXPECT_TRUE(got.Same(wrapped));
    EXPECT_EQ(got.Text(), "agent: connection refused");
    ASSERT_NE(got.Cause(), nullptr);
    EXPECT_TRUE(got.Cause()->Same(root));
    EXPECT_TRUE(got.Is(root));
  }
}

TEST(ResultTest, MoveOnlyValues) {
  auto make = [](bool good) -> Result<std::unique_ptr<int>> {
    if (!good) return Error("no value");
    return std::make_unique<int>(7);
  };
  auto use = [&](bool good) -> Result<int> {
    ASSIGN_OR_RETURN(std::unique_ptr<int> p, make(good));
    return *p + 1;
  };
  EXPECT_EQ(*use(true), 8);
  EXPECT_EQ(use(false).error().Text(), "no value");

  auto r = make(true);
  std::unique_ptr<int> taken = std::move(r).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

TEST(ResultTest, AssignsToAnExistingVariable) {
  auto set = [](int& out, int n) -> Result<void> {
    ASSIGN_OR_RETURN(out, Half(n));
    return Ok();
  };
  int value = -1;
  ASSERT_TRUE(set(value, 10).ok());
  EXPECT_EQ(value, 5);
  EXPECT_FALSE(set(value, 7).ok());
  EXPECT_EQ(value, 5);

  // A value of another type is converted on assignment.
  auto widen = [](std::unique_ptr<const int>& out, bool good) -> Result<void> {
    auto make = [&]() -> Result<std::unique_ptr<int>> {
      if (!good) return Error("no value");
      return std::make_unique<int>(3);
    };
    ASSIGN_OR_RETURN(out, make());
    return Ok();
  };
  std::unique_ptr<const int> p;
  ASSERT_TRUE(widen(p, true).ok());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 3);
  EXPECT_EQ(widen(p, false).error().Text(), "no value");
  EXPECT_EQ(*p, 3);
}

TEST(ResultTest, TheExpressionIsEvaluatedOnce) {
  int calls = 0;
  auto counted = [&](bool good) -> Result<int> {
    ++calls;
    if (!good) return Error("bad");
    return 1;
  };
  auto try_it = [&](bool good) -> Result<void> {
    TRY(counted(good));
    return Ok();
  };
  auto assign_it = [&](bool good) -> Result<int> {
    ASSIGN_OR_RETURN(int v, counted(good));
    return v;
  };
  for (bool good : {true, false}) {
    SCOPED_TRACE(good);
    calls = 0;
    (void)try_it(good);
    EXPECT_EQ(calls, 1);
    calls = 0;
    (void)assign_it(good);
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
}  // namespace morlisk::base
