/*
 * Exercises cancellation contexts: how a cause, a deadline or a callback passes between parents
 * and children, and how blocked waits end. A cancel call does its work on the calling thread,
 * running the callbacks that link children before it returns, so tests check Done() right after
 * it. Deadlines that lie ahead fire on the shared timer thread, so those results are polled with
 * Eventually or awaited in a Sleep. Wake-up tests block a waiter for kLong or without limit and
 * require it back within kPrompt, so that only the cancellation can explain its return.
 */
#include "base/context.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace morlisk::base {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A wait that no test should see end by itself.
constexpr auto kLong = 60s;

// Counts the threads of this process by listing /proc/self/task, where Linux keeps one directory
// per thread. Returns -1 when the directory cannot be opened, which a caller must tell apart from
// a count.
int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", which would otherwise add two to the count.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// The background state is not cancellable, so OnCancel drops the callback and returns an empty
// handle. Sleep takes the branch of WaitImpl that registers nothing, and running out of time
// counts as true.
TEST(Context, BackgroundIsNeverCancelled) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  bool ran = false;
  CallbackHandle h = bg.OnCancel([&](const Error&) { ran = true; });
  EXPECT_TRUE(bg.Sleep(1ms));
  EXPECT_FALSE(ran);
}

// Cancel returns early once a cause is stored, so the first cause stays.
TEST(Context, CancelSetsErrCancelledOnce) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  cancel();
  ASSERT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(ErrCancelled()));
  EXPECT_EQ(ctx.Err()->Text(), "cancelled");
  // A second call, even with another cause, changes nothing.
  cancel(Error("later"));
  EXPECT_TRUE(ctx.Err()->Same(ErrCancelled()));
}

// A given cause replaces ErrCancelled and does not wrap it, so a caller testing only
// Is(ErrCancelled()) misses such a cancellation; Done() or Err() having a value is the general
// test.
TEST(Context, CancelWithCause) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Error cause("the server went away");
  cancel(cause);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Same(cause));
  EXPECT_FALSE(ctx.Err()->Is(ErrCancelled()));
}

// A default CancelFunc has a null state, which both call operators check before using it.
TEST(Context, DefaultCancelFuncDoesNothing) {
  CancelFunc cancel;
  cancel();
  cancel(Error("x"));
}

// Each child registers a callback on its parent that passes the cause on to its own Cancel. The
// calls nest, so the grandchild is done before cancel_parent returns and no polling is needed.
TEST(Context, ChildrenInheritCancellationAndCause) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto [grandchild, cancel_grandchild] = child.WithTimeout(kLong);
  auto [sibling, cancel_sibling] = parent.WithCancel();

  // A child's cancellation stays below it.
  cancel_sibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  Error cause("shutting down");
  cancel_parent(cause);
  EXPECT_TRUE(parent.Done());
  ASSERT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Done());
  EXPECT_TRUE(child.Err()->Same(cause));
  EXPECT_TRUE(grandchild.Err()->Same(cause));
  // The sibling keeps its own cause.
  EXPECT_TRUE(sibling.Err()->Same(ErrCancelled()));
}

// Registering on a cancelled parent yields id 0, and WithDeadline then cancels the child with the
// parent's cause and returns before it reaches the timer. The timed child therefore reports
// "gone", not a deadline.
TEST(Context, ChildOfCancelledParentIsCancelledAtOnce) {
  auto [parent, cancel] = Context::Background().WithCancel();
  Error cause("gone");
  cancel(cause);
  auto [child, cancel_child] = parent.WithCancel();
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Same(cause));
  auto [timed, cancel_timed] = parent.WithTimeout(kLong);
  ASSERT_TRUE(timed.Done());
  EXPECT_TRUE(timed.Err()->Same(cause));
}

// Links down the tree are weak and links up are shared: the leaf keeps mid alive, and mid keeps
// root. Without the upward link mid's state would die with its handles, and the root's callback
// would find nobody to pass the cause to.
TEST(Context, ChildOutlivesItsParentsHandles) {
  // Only the root's cancel function and the leaf remain; the cancellation still arrives.
  CancelFunc cancel_root;
  std::optional<Context> leaf;
  {
    auto [root, c] = Context::Background().WithCancel();
    cancel_root = c;
    auto [mid, cancel_mid] = root.WithCancel();
    // Dropping the leaf's CancelFunc here does not cancel it; only calling one does.
    leaf = mid.WithCancel().first;
  }
  EXPECT_FALSE(leaf->Done());
  cancel_root();
  EXPECT_TRUE(leaf->Done());
}

// The wrapping goes one way: a deadline counts as a cancellation, but a plain cancellation is not
// a deadline.
TEST(Context, DeadlineCause) {
  const Error& err = ErrDeadline();
  EXPECT_EQ(err.Text(), "deadline exceeded");
  EXPECT_TRUE(err.Is(ErrCancelled()));
  EXPECT_TRUE(err.Is(ErrDeadline()));
  EXPECT_FALSE(ErrCancelled().Is(ErrDeadline()));
}

TEST(Context, TimeoutCancelsWithDeadlineExceeded) {
  auto start = SteadyClock::now();
  auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // Holds because WithTimeout reads the clock after `start` was taken.
  EXPECT_GE(*ctx.Deadline(), start + 50ms);
  EXPECT_FALSE(ctx.Done());
  // The init-capture makes a named copy, since C++17 lambdas cannot capture a structured binding.
  ASSERT_TRUE(Eventually([c = ctx] { return c.Done(); }));
  EXPECT_GE(SteadyClock::now() - start, 50ms);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Text(), "deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadline()));
  EXPECT_TRUE(ctx.Err()->Is(ErrCancelled()));
}

// A deadline not after the present cancels the child on this thread, without the timer. A zero
// timeout becomes the clock reading taken in WithTimeout, and the later reading in WithDeadline is
// never smaller, so it is already due.
TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = Context::Background().WithDeadline(SteadyClock::now() - 1s);
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadline()));
  auto [zero, cancel_zero] = Context::Background().WithTimeout(Duration::zero());
  EXPECT_TRUE(zero.Done());
}

// The addition saturates to TimePoint::max(), which WithDeadline takes to mean no deadline of its
// own, just as WithCancel does.
TEST(Context, HugeTimeoutDoesNotOverflow) {
  auto [ctx, cancel] = Context::Background().WithTimeout(Duration::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Sleep(1ms));
  cancel();
  EXPECT_TRUE(ctx.Done());
}

// The child's 60 s lie after the parent's 50 ms, so it copies the parent's deadline and gets no
// timer entry. Both children end through the parent's cancellation, which hands them ErrDeadline.
TEST(Context, ChildInheritsEarlierDeadline) {
  auto [parent, cancel_parent] = Context::Background().WithTimeout(50ms);
  auto [child, cancel_child] = parent.WithTimeout(kLong);
  auto [plain, cancel_plain] = parent.WithCancel();
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_EQ(*plain.Deadline(), *parent.Deadline());
  ASSERT_TRUE(Eventually([a = child, b = plain] { return a.Done() && b.Done(); }));
  EXPECT_TRUE(child.Err()->Is(ErrDeadline()));
  EXPECT_TRUE(plain.Err()->Is(ErrDeadline()));
}

TEST(Context, ChildDeadlineEarlierThanParents) {
  auto [parent, cancel_parent] = Context::Background().WithTimeout(kLong);
  auto [child, cancel_child] = parent.WithTimeout(20ms);
  EXPECT_LT(*child.Deadline(), *parent.Deadline());
  ASSERT_TRUE(Eventually([c = child] { return c.Done(); }));
  EXPECT_TRUE(child.Err()->Is(ErrDeadline()));
  EXPECT_FALSE(parent.Done());
}

// The sleep runs past the 30 ms deadline to show that it no longer has an effect. Same is needed
// here, since ErrDeadline would also pass Is(ErrCancelled()).
TEST(Context, CancelBeforeDeadlineKeepsCancelled) {
  auto [ctx, cancel] = Context::Background().WithTimeout(30ms);
  cancel();
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(ctx.Err()->Same(ErrCancelled()));
}

TEST(Context, DeadlinesShareOneTimerThread) {
  // Start the timer thread, then many more deadlines must not add threads.
  auto warm = Context::Background().WithTimeout(kLong);
  // Counted only after `warm`, because the timer starts its thread with the first deadline added.
  int before = ThreadCount();
  ASSERT_GT(before, 0);
  std::vector<std::pair<Context, CancelFunc>> many;
  for (int i = 0; i < 200; ++i) many.push_back(Context::Background().WithTimeout(kLong + i * 1ms));
  // Timeouts of 0 to 9 ms; the zero ones are cancelled on this thread and the others by the timer.
  for (int i = 0; i < 50; ++i) many.push_back(Context::Background().WithTimeout(1ms * (i % 10)));
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_TRUE(Eventually([&] {
    // Indexes 200 to 249 are the short timeouts; the first 200 entries run for a minute or more.
    for (int i = 200; i < 250; ++i)
      if (!many[i].first.Done()) return false;
    return true;
  }));
  for (auto& [c, cancel] : many) cancel();
}

// WithoutCancel returns the background context itself, so neither the parent's cancellation nor
// its deadline can reach the detached context or its children.
TEST(Context, WithoutCancelIsUnaffected) {
  auto [parent, cancel] = Context::Background().WithTimeout(kLong);
  Context detached = parent.WithoutCancel();
  auto [child_of_detached, cancel_child] = detached.WithCancel();
  cancel(Error("stop"));
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err().has_value());
  EXPECT_FALSE(detached.Deadline().has_value());  // keeps nothing, not even the deadline
  EXPECT_FALSE(child_of_detached.Done());
  // From an already cancelled context too.
  EXPECT_FALSE(parent.WithoutCancel().Done());
  EXPECT_TRUE(parent.WithoutCancel().Sleep(1ms));
}

TEST(Context, CallbackRunsOnceWithCause) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int runs = 0;
  std::optional<Error> seen;
  CallbackHandle h = ctx.OnCancel([&](const Error& e) {
    ++runs;
    seen = e;
  });
  EXPECT_EQ(runs, 0);
  Error cause("why");
  cancel(cause);
  cancel();
  cancel(Error("again"));
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->Same(cause));
}

// Callbacks sit in a map keyed by rising ids, and Cancel takes the lowest each time. The handles
// must be kept in the vector, since destroying one removes its callback.
TEST(Context, CallbacksRunInOrderOfRegistration) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::vector<int> order;
  std::vector<CallbackHandle> handles;
  for (int i = 0; i < 5; ++i)
    handles.push_back(ctx.OnCancel([&order, i](const Error&) { order.push_back(i); }));
  cancel();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// With the cause already set nothing is recorded: OnCancel calls the function itself and returns
// an empty handle, so the later Reset has nothing to remove.
TEST(Context, CallbackRunsAtOnceWhenAlreadyCancelled) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  int runs = 0;
  std::thread::id where;
  CallbackHandle h = ctx.OnCancel([&](const Error& e) {
    ++runs;
    where = std::this_thread::get_id();
    EXPECT_TRUE(e.Is(ErrCancelled()));
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(where, std::this_thread::get_id());
  h.Reset();
  EXPECT_EQ(runs, 1);
}

TEST(Context, CallbackNotRunAfterRemoval) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int reset_runs = 0, destroyed_runs = 0, moved_runs = 0;
  CallbackHandle reset = ctx.OnCancel([&](const Error&) { ++reset_runs; });
  {
    CallbackHandle destroyed = ctx.OnCancel([&](const Error&) { ++destroyed_runs; });
  }
  CallbackHandle moved_from = ctx.OnCancel([&](const Error&) { ++moved_runs; });
  // The move clears the source's id; otherwise resetting the source would unregister the callback
  // that `moved_to` now owns.
  CallbackHandle moved_to = std::move(moved_from);
  moved_from.Reset();  // empty now: must not remove the moved registration
  reset.Reset();
  reset.Reset();
  cancel();
  EXPECT_EQ(reset_runs, 0);
  EXPECT_EQ(destroyed_runs, 0);
  EXPECT_EQ(moved_runs, 1);
}

TEST(Context, MoveAssignmentRemovesTheOldCallback) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int a = 0, b = 0;
  CallbackHandle h = ctx.OnCancel([&](const Error&) { ++a; });
  // The new callback is registered first, then the assignment resets the old handle before taking
  // over the new id.
  h = ctx.OnCancel([&](const Error&) { ++b; });
  cancel();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

// A handle refers to the state weakly, so it neither keeps the context alive nor fails when the
// state is gone.
TEST(Context, HandleMayOutliveContext) {
  CallbackHandle h;
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    h = ctx.OnCancel([](const Error&) {});
  }
  h.Reset();
}

TEST(Context, CallbackMayRemoveItselfAndRegisterMore) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  CallbackHandle self;
  int inner = 0;
  CallbackHandle later;
  // Resetting from inside works because Remove compares the running thread with the caller;
  // waiting would deadlock. The callback also holds a copy of the context whose state stores it, a
  // cycle that ends when Cancel takes the callback out and drops it.
  self = ctx.OnCancel([&, c = ctx](const Error&) {
    self.Reset();                                        // from within: must not wait for itself
    later = c.OnCancel([&](const Error&) { ++inner; });  // runs at once
  });
  cancel();
  EXPECT_EQ(inner, 1);
}

TEST(Context, DestroyingHandleWaitsForRunningCallback) {
  // The callback uses `data`; destroying the handle on another thread while it runs must wait
  // for it, so that `data` may be destroyed right after.
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto data = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> started{false};
    auto handle = std::make_unique<CallbackHandle>(ctx.OnCancel([&, d = data.get()](const Error&) {
      started = true;
      std::this_thread::sleep_for(round == 0 ? 50ms : 1ms);
      d->store(1);
    }));
    // Cancelling on another thread matters: a Reset on the thread that runs the callback would not
    // wait.
    std::thread canceller([&, c = cancel] { c(); });
    // Round 0 makes sure that the callback is running, so the waiting path is certainly taken. The
    // later rounds let removal and cancellation race.
    if (round == 0) {
      ASSERT_TRUE(Eventually([&] { return started.load(); }));
    }
    handle.reset();
    // Either it never ran, or it finished before the handle went away.
    if (started.load()) {
      EXPECT_EQ(data->load(), 1);
    }
    data.reset();  // the callback must not touch it any more
    canceller.join();
  }
}

// A zero or negative duration does not wait at all; it only reports whether the context is still
// alive.
TEST(Context, SleepCompletes) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto start = SteadyClock::now();
  EXPECT_TRUE(ctx.Sleep(20ms));
  EXPECT_GE(SteadyClock::now() - start, 20ms);
  EXPECT_TRUE(ctx.Sleep(Duration::zero()));
  EXPECT_TRUE(ctx.Sleep(-1s));
}

TEST(Context, SleepWakesAtOnceOnCancel) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto start = SteadyClock::now();
  // Forces a real thread; a deferred task would make wait_for report `deferred` instead of
  // `ready`.
  auto sleeper = std::async(std::launch::async, [c = ctx] { return c.Sleep(kLong); });
  std::this_thread::sleep_for(50ms);
  cancel();
  ASSERT_EQ(sleeper.wait_for(kPrompt), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
  // Cancelled already: returns at once.
  EXPECT_FALSE(ctx.Sleep(kLong));
}

// Sleep does not look at the context's deadline. The timer cancels the context, which wakes the
// sleeper, and the result is false as for any cancellation.
TEST(Context, SleepEndsAtDeadline) {
  auto [ctx, cancel] = Context::Background().WithTimeout(30ms);
  auto start = SteadyClock::now();
  EXPECT_FALSE(ctx.Sleep(kLong));
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
}

TEST(Context, WaitForPredicate) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    // Writing `ready` under the mutex means the waiter either sees it in its check or is already
    // waiting when notified.
    std::lock_guard<std::mutex> g(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(ctx.WaitFor(lock, cv, kLong, [&] { return ready; }));
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();
  setter.join();
}

TEST(Context, WaitForTimesOut) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  auto start = SteadyClock::now();
  EXPECT_FALSE(ctx.WaitFor(lock, cv, 20ms, [] { return false; }));
  EXPECT_GE(SteadyClock::now() - start, 20ms);
  EXPECT_TRUE(lock.owns_lock());
  // A false result alone does not tell a timeout from a cancellation; Done() does.
  EXPECT_FALSE(ctx.Done());
  // On Background as well.
  EXPECT_FALSE(Context::Background().WaitFor(lock, cv, 5ms, [] { return false; }));
  // The predicate is tested before any waiting, so a true one returns at once.
  EXPECT_TRUE(Context::Background().WaitFor(lock, cv, 5ms, [] { return true; }));
}

// Nothing in the test notifies `cv`; the wake-up comes from the callback that Wait registers. That
// callback takes `mu` before notifying, so the signal cannot fall between the waiter's check of
// Done() and its wait. Wait may release the lock to let the callback finish, hence the check that
// it is owned again.
TEST(Context, WaitWakesAtOnceOnCancel) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> waiting{false};
  auto start = SteadyClock::now();
  auto waiter = std::async(std::launch::async, [&, c = ctx] {
    std::unique_lock<std::mutex> lock(mu);
    waiting = true;
    bool r = c.Wait(lock, cv, [] { return false; });
    EXPECT_TRUE(lock.owns_lock());
    return r;
  });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(20ms);
  cancel();
  ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
}

// The waiter's callback is registered on the child, so the wake-up travels from the parent through
// the child's own Cancel.
TEST(Context, WaitForWakesAtOnceOnParentCancel) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  auto start = SteadyClock::now();
  auto waiter = std::async(std::launch::async, [&, c = child] {
    std::unique_lock<std::mutex> lock(mu);
    return c.WaitFor(lock, cv, kLong, [] { return false; });
  });
  std::this_thread::sleep_for(50ms);
  cancel();
  ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
}

// WaitImpl tests the predicate before the cancellation, so work that is ready is still reported on
// a cancelled context.
TEST(Context, WaitReturnsPredicateWhenBothHold) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(ctx.Wait(lock, cv, [] { return true; }));
  EXPECT_FALSE(ctx.Wait(lock, cv, [] { return false; }));
  EXPECT_FALSE(ctx.WaitFor(lock, cv, kLong, [] { return false; }));
}

TEST(Context, ManyWaitersAndRacingCancels) {
  // Waiters, children and cancellation from several threads at once (run under TSan too).
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = Context::Background().WithCancel();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread> threads;
    std::atomic<int> woke{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i, r = root] {
        auto [child, cancel_child] = r.WithTimeout(kLong);
        // Threads 0, 3 and 6 sleep on private mutexes; the other five share `mu` and `cv`, so
        // their callbacks compete for one lock.
        if (i % 3 == 0) {
          EXPECT_FALSE(child.Sleep(kLong));
        } else {
          std::unique_lock<std::mutex> lock(mu);
          EXPECT_FALSE(child.Wait(lock, cv, [] { return false; }));
        }
        // The child is already cancelled here, so these contexts are born cancelled and the extra
        // cc() calls change nothing.
        for (int k = 0; k < 10; ++k) {
          auto [c, cc] = child.WithCancel();
          if (k % 2) cc();
        }
        ++woke;
      });
    }
    // Delays of 0 to 4 ms let the cancellation meet the threads at different stages, from starting
    // up to waiting.
    std::this_thread::sleep_for(1ms * (round % 5));
    std::thread other([c = cancel_root] { c(Error("race")); });
    // Either cause may win. The losing call returns at once, perhaps while the winner still runs
    // callbacks, so joining the threads is what shows that all eight woke.
    cancel_root();
    other.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke.load(), 8);
  }
}

}  // namespace
}  // namespace morlisk::base
