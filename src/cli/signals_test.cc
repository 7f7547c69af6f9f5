#include "cli/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace morlisk::cli {
namespace {

// Binds the handlers to a root context, delivers one interrupt and waits until it cancelled
// what it was bound to cancel: the root context itself (the command stops, and the defaults come
// back), or another one, which leaves the root running (a command that does not stop in time).
// Either way a second interrupt must end the process.
[[noreturn]] void InterruptTwice(bool command_stops) {
  auto [root, cancel_root] = base::Context::Background().WithCancel();
  auto [other, cancel_other] = base::Context::Background().WithCancel();
  const base::Context& watched = command_stops ? root : other;
  auto bound = SignalCancel::Bind(root, command_stops ? cancel_root : cancel_other);
  if (!bound.ok()) std::_Exit(3);
  raise(SIGINT);
  for (int i = 0; i < 500 && !watched.Done(); ++i) watched.Sleep(std::chrono::milliseconds(10));
  if (!watched.Done()) std::_Exit(4);
  raise(SIGINT);
  // Still here: the second interrupt was swallowed.
  std::_Exit(5);
}

TEST(SignalsDeathTest, ASecondInterruptEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool command_stops : {true, false}) {
    SCOPED_TRACE(command_stops ? "after the command's context ended" : "while it still runs");
    EXPECT_EXIT(InterruptTwice(command_stops), ::testing::KilledBySignal(SIGINT), "");
  }
}

}  // namespace
}  // namespace morlisk::cli
