/*
 * Checks the cluster lock through lockIn, which tries once, and Cluster::Lock, which can wait.
 * Both meet on the same files under the test world's cache folder: the lock file decides who holds
 * the cluster, and the holder file only supplies the sentence that others see. The tests therefore
 * rewrite the holder file while the lock is held, to change the sentence without freeing the lock.
 * Rivals are a second open in this process, another process and a waiting thread.
 */
#include "execx/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "execx/cluster.h"
#include "execx/testing.h"
#include "execx/timing.h"
#include "json/value.h"

namespace morlisk::execx {
namespace {

using namespace std::literals;
using faketest::FakeTools;

// A zone of +05:30 that needs no time-zone files.
class FixedZone {
 public:
  // In a TZ text the sign is turned round: "XST-05:30" lies 5 hours 30 minutes east of UTC. The
  // setting holds for the whole process until the destructor runs.
  FixedZone() {
    const char* old = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer that getenv gave.
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", "XST-05:30", 1);
    ::tzset();
  }
  ~FixedZone() {
    // An unset TZ and an empty one mean different things, so had_ decides between putting the old
    // text back and removing the variable.
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

Cluster Named() {
  Cluster c;
  c.Name = "morlisk";
  c.Namespace = "ns";
  return c;
}

// Must stay the folder that Cluster::Lock builds from the cache folder, or lockIn and Lock would
// not compete for one file.
std::string Locks(const FakeTools& world) { return world.cache() + "/morlisk/locks"; }

// Replaces only the text that others are shown; the lock itself is on a separate file and stays as
// it was.
void WriteHolder(const FakeTools& world, const std::string& text) {
  ASSERT_TRUE(base::WriteFileAtomic(Locks(world) + "/morlisk.json", text).ok());
}

TEST(Lock, HeldInThisProcessIsRefusedWithTheHolderInTheReadersZone) {
  FakeTools world;
  FixedZone zone;
  auto first = lockIn(Locks(world), "morlisk", "morlisk test");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto holder = json::Parse(*base::ReadFile(Locks(world) + "/morlisk.json"));
  ASSERT_TRUE(holder.ok());
  EXPECT_EQ(holder->Find("What")->as_string(), "morlisk test");
  EXPECT_TRUE(base::ParseRfc3339(holder->Find("Since")->as_string()).ok());

  struct Case {
    std::string holder_file;  // empty: removed
    std::string sentence;
  };
  const std::string other = "cluster 'morlisk' is in use by another morlisk";
  // Times are shown in the reader's zone of +05:30: 03:35 UTC becomes 09:05, and 23:59 at +01:00
  // is 22:59 UTC, so 04:29 on the next day. A missing, broken or nameless holder gives the general
  // sentence.
  const Case cases[] = {
      {R"({"What":"morlisk server","Since":"2026-01-02T03:35:05.25Z"})",
       "cluster 'morlisk' is in use by 'morlisk server' since 09:05"},
      {R"({"What":"ui run","Since":"2026-01-02T23:59:00+01:00"})",
       "cluster 'morlisk' is in use by 'ui run' since 04:29"},
      {"", other},
      {"{not json", other},
      {R"({"What":"","Since":"2026-01-02T03:35:05Z"})", other},
  };
  for (const auto& c : cases) {
    if (c.holder_file.empty()) {
      ::unlink((Locks(world) + "/morlisk.json").c_str());
    } else {
      WriteHolder(world, c.holder_file);
    }
    auto second = lockIn(Locks(world), "morlisk", "again");
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().Is(ErrInUse()));
    EXPECT_EQ(second.error().Text(), c.sentence);
    // Without a wait callback Lock gives up at the first refusal. It builds a new error from the
    // text alone, so the in-use condition is gone.
    auto told = Named().Lock(base::Context::Background(), "again", nullptr);
    ASSERT_FALSE(told.ok());
    EXPECT_FALSE(told.error().Is(ErrInUse())) << "the in-use condition never leaves Lock";
    EXPECT_EQ(told.error().Text(), c.sentence + "; wait for it to finish");
  }

  (*first)();
  EXPECT_FALSE(base::Exists(Locks(world) + "/morlisk.json"));
  // The lock file outlives the release. Were it removed, two openers could each lock a different
  // file under the same name.
  EXPECT_TRUE(base::Exists(Locks(world) + "/morlisk.lock"));
  auto third = lockIn(Locks(world), "morlisk", "third");
  ASSERT_TRUE(third.ok());
  (*third)();
}

TEST(Lock, AKilledHolderInAnotherProcessFreesTheLockAtOnce) {
  FakeTools world;
  ASSERT_TRUE(base::MakeDirs(Locks(world)).ok());
  std::mutex mu;
  std::string said;
  base::Command cmd;
  cmd.program = MORLISK_LOCK_HOLDER;
  cmd.args = {Locks(world), "morlisk", "holder process"};
  cmd.stdout_mode = base::Command::Output::kDiscard;
  cmd.on_stdout = [&](std::string_view chunk) {
    std::lock_guard<std::mutex> lock(mu);
    // Output may come in pieces, so it is gathered and compared as a whole, under a mutex that the
    // polling below takes too.
    said.append(chunk);
  };
  auto holder = base::Process::Start(base::Context::Background(), cmd);
  ASSERT_TRUE(holder.ok());
  // Without waiting for this line, the call below could take the lock before the other process has
  // it.
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return said == "locked\n";
  }));
  Cluster c = Named();
  auto refused = c.Lock(base::Context::Background(), "me", nullptr);
  ASSERT_FALSE(refused.ok());
  // Only the start is compared, because the sentence ends with the current time.
  EXPECT_EQ(
      refused.error().Text().rfind("cluster 'morlisk' is in use by 'holder process' since ", 0), 0)
      << refused.error().Text();

  (*holder)->Kill();
  (void)(*holder)->Wait();
  // The system freed the lock when the process ended, but its release function never ran, so its
  // holder file is still there.
  auto taken = c.Lock(base::Context::Background(), "me", nullptr);
  ASSERT_TRUE(taken.ok()) << taken.error().Text();
  auto record = json::Parse(*base::ReadFile(Locks(world) + "/morlisk.json"));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->Find("What")->as_string(), "me") << "the stale holder file is replaced";
  (*taken)();
}

TEST(Lock, WaiterHearsEachHolderOnceAndTakesTheLockWhenFree) {
  FakeTools world;
  Timing t;
  // A short pause gives many attempts within the 100 ms below; a repeated sentence would show up
  // as a second call.
  t.lock_retry = 5ms;
  SetTiming(t);
  auto held = lockIn(Locks(world), "morlisk", "first");
  ASSERT_TRUE(held.ok());
  std::mutex mu;
  std::vector<std::string> heard;
  std::atomic<bool> done{false};
  base::Result<Release> got = base::Error("not yet");
  std::thread waiter([&] {
    // The callback runs on the waiter thread, so the list it fills is shared with the polling here
    // and needs the mutex.
    got = Named().Lock(base::Context::Background(), "waiter", [&](const std::string& s) {
      std::lock_guard<std::mutex> lock(mu);
      heard.push_back(s);
    });
    done = true;
  });
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return heard.size();
  };
  ASSERT_TRUE(base::Eventually([&] { return count() == 1; }));
  std::this_thread::sleep_for(100ms);  // twenty more attempts
  EXPECT_EQ(count(), 1u);
  // The lock is still held by the first holder; the changed sentence alone makes the waiter call
  // back again.
  WriteHolder(world, R"({"What":"second","Since":"2026-01-02T03:35:05Z"})");
  ASSERT_TRUE(base::Eventually([&] { return count() == 2; }));
  EXPECT_FALSE(done);
  (*held)();
  ASSERT_TRUE(base::Eventually([&] { return done.load(); }));
  waiter.join();
  // Reset only after the join, because the waiter reads the timing at each new attempt.
  SetTiming(Timing{});
  ASSERT_TRUE(got.ok());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(heard[0].rfind("cluster 'morlisk' is in use by 'first' since ", 0), 0) << heard[0];
  EXPECT_EQ(heard[1].rfind("cluster 'morlisk' is in use by 'second' since ", 0), 0) << heard[1];
  (*got)();
}

TEST(Lock, CancelEndsTheWaitWithoutTouchingTheFiles) {
  FakeTools world;
  auto held = lockIn(Locks(world), "morlisk", "first");
  ASSERT_TRUE(held.ok());
  std::string before = *base::ReadFile(Locks(world) + "/morlisk.json");
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::atomic<bool> heard{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    // The callback comes after a refused attempt, so the cancel meets a wait that has really
    // begun.
    base::Eventually([&] { return heard.load(); });
    std::this_thread::sleep_for(50ms);  // inside the 500 ms pause
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto got = Named().Lock(ctx, "waiter", [&](const std::string&) { heard = true; });
  auto returned = std::chrono::steady_clock::now();
  // The join comes before cancelled_at is read, as the other thread writes it.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::ErrCancelled()));
  EXPECT_LT(returned - cancelled_at, 600ms);
  // A refused attempt returns before the holder file is written, so the holder's own text is
  // untouched.
  EXPECT_EQ(*base::ReadFile(Locks(world) + "/morlisk.json"), before);
  (*held)();
}

TEST(Lock, OtherFailuresNameTheCluster) {
  FakeTools world;
  ASSERT_TRUE(
      base::MakeDirs(Locks(world) + "/morlisk.lock").ok());  // a folder: no open for writing
  // The failed open is not the in-use condition, so the error carries the cluster's name and the
  // cause instead of a holder sentence.
  auto got = lockIn(Locks(world), "morlisk", "x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("cannot lock the cluster 'morlisk': open ", 0), 0)
      << got.error().Text();
}

}  // namespace
}  // namespace morlisk::execx
