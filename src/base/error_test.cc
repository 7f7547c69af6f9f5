/*
 * Pins down that errors are compared by identity and not by text, and that wrapping, %w and marks
 * keep earlier errors findable through Is(), while %v cuts the chain.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace morlisk::base {
namespace {

TEST(ErrorTest, PlainErrorHasTextAndNoCause) {
  Error e("disk full");
  EXPECT_EQ(e.Text(), "disk full");
  EXPECT_EQ(e.what(), "disk full");
  EXPECT_EQ(e.Cause(), nullptr);
  // The search starts at the error itself, not at its cause.
  EXPECT_TRUE(e.Is(e));
}

TEST(ErrorTest, WrappingKeepsTheCauseReachable) {
  Error root("connection refused");
  Error mid("agent: connection refused", root);
  Error top("reset: agent: connection refused", mid);
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_TRUE(top.Cause()->Same(mid));
  EXPECT_TRUE(top.Cause()->Cause()->Same(root));
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(mid));
  // The search runs from wrapper to cause, so a cause knows nothing of the errors around it.
  EXPECT_FALSE(root.Is(top));
}

TEST(ErrorTest, IdentityIsNotText) {
  // Equal texts do not make equal errors: only the sentinel itself is found along a chain.
  Error look_alike("cancelled");
  EXPECT_FALSE(look_alike.Is(ErrCancelled()));
  EXPECT_FALSE(Error("x: cancelled", look_alike).Is(ErrCancelled()));

  // Each Sentinel() call makes a new identity, even for the same text.
  Error a = Error::Sentinel("in use");
  Error b = Error::Sentinel("in use");
  EXPECT_FALSE(a.Is(b));
  EXPECT_FALSE(a.Same(b));

  // A copy is another handle to the same node, so wrapping the copy still leads to the original.
  Error copy = a;
  EXPECT_TRUE(copy.Same(a));
  EXPECT_TRUE(Error("lock: in use", copy).Is(a));
}

TEST(ErrorTest, CancelledIsOneSentinel) {
  EXPECT_EQ(ErrCancelled().Text(), "cancelled");
  // Repeated calls must give the same node, or errors wrapped earlier would no longer match.
  EXPECT_TRUE(ErrCancelled().Same(ErrCancelled()));
  EXPECT_EQ(ErrCancelled().Cause(), nullptr);
}

TEST(ErrorTest, ErrorfChainsThroughW) {
  Error e = Errorf("a: %w", Errorf("b: %w", ErrCancelled()));
  EXPECT_EQ(e.Text(), "a: b: cancelled");
  EXPECT_TRUE(e.Is(ErrCancelled()));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "b: cancelled");
  ASSERT_NE(e.Cause()->Cause(), nullptr);
  // Two levels of %w leave the sentinel itself at the end, not a copy of its text.
  EXPECT_TRUE(e.Cause()->Cause()->Same(ErrCancelled()));
}

TEST(ErrorTest, ErrorfWithoutWCutsTheChain) {
  // %v shows the text but does not keep the error.
  Error e = Errorf("a: %v", ErrCancelled());
  EXPECT_EQ(e.Text(), "a: cancelled");
  EXPECT_EQ(e.Cause(), nullptr);
  EXPECT_FALSE(e.Is(ErrCancelled()));
}

}  // namespace
}  // namespace morlisk::base

namespace morlisk::base {
namespace {

TEST(ErrorTest, AMarkIsFoundAlongTheChainWithoutChangingTheText) {
  Error mark = Error::Sentinel("cluster failure");
  Error held("kind failed", ErrCancelled());
  // The wrapper repeats the text of `held` and has it as cause, so the mark sits one level above
  // it.
  Error marked = Error(held.Text(), held).WithMark(mark);
  EXPECT_EQ(marked.Text(), "kind failed");
  EXPECT_TRUE(marked.Is(mark));
  EXPECT_TRUE(marked.Is(held));
  EXPECT_TRUE(marked.Is(ErrCancelled()));
  EXPECT_TRUE(Error("outer", marked).Is(mark));
  // WithMark() builds a new node, so the error underneath stays unmarked.
  EXPECT_FALSE(held.Is(mark));
}

}  // namespace
}  // namespace morlisk::base
