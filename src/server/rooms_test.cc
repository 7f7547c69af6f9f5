/*
 * Exercises admission to a shared memory of 10 GiB, with an eviction that records the team's name
 * and can be made to fail, and a clock moved by hand. Where take has to wait, it runs in a second
 * thread, and the first line passed to say shows that it found no room. The test then ends a run,
 * moves the clock or cancels, and checks who was evicted and how much is counted as used.
 */
#include "server/rooms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/testing.h"

namespace morlisk::server {
namespace {

constexpr int64_t kGi = 1073741824;

// Rooms of the teams alpha, beta and gamma with a fake total, a fake eviction and a clock of
// the test's own.
class RoomsTest : public ::testing::Test {
 protected:
  RoomsTest()
      : r_([this](const base::Context&) -> base::Result<int64_t> { return total_.load(); },
           [this](const base::Context&, const std::string& team) -> base::Result<void> {
             std::lock_guard lock(mu_);
             evicted_.push_back(team);
             if (fail_eviction_) return base::Errorf("cannot delete");
             return base::Ok();
           },
           std::chrono::hours(2),
           [this] {
             std::lock_guard lock(mu_);
             return now_;
           },
           std::chrono::milliseconds(5)) {
    // A limit of 0 switches the team's own limit off, leaving only the total.
    r_.add("alpha", 0);
    r_.add("beta", 0);
    r_.add("gamma", 0);
  }

  rooms::Say sayer() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      said_.push_back(line);
    };
  }
  std::vector<std::string> said() {
    std::lock_guard lock(mu_);
    return said_;
  }
  std::vector<std::string> evicted() {
    std::lock_guard lock(mu_);
    return evicted_;
  }
  // This wakes nobody: a waiting take sees the new time when it next looks again, every 5
  // milliseconds here.
  void advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  // A whole run of a team that deployed `bytes`.
  void run(const std::string& team, const std::string& kind, int64_t bytes, bool ok = true) {
    ASSERT_TRUE(r_.begin(base::Context::Background(), team).ok());
    if (bytes > 0) {
      ASSERT_TRUE(r_.take(base::Context::Background(), team, bytes, sayer()).ok());
    }
    r_.end(team, kind, ok);
    // The second between runs gives them different end times, which decide who is evicted first.
    advance(std::chrono::seconds(1));
  }

  std::atomic<int64_t> total_{10 * kGi};
  std::mutex mu_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  std::vector<std::string> said_;
  std::vector<std::string> evicted_;
  bool fail_eviction_ = false;
  rooms r_;
};

TEST_F(RoomsTest, Quantities) {
  EXPECT_EQ(gib(5 * kGi), "5.0 GiB");
  EXPECT_EQ(gib(kGi / 2), "0.5 GiB");
  EXPECT_EQ(gib(0), "0.0 GiB");
}

TEST_F(RoomsTest, OverTheLimitsFailsAtOnce) {
  // Adding alpha again replaces its room, this time with a limit.
  r_.add("alpha", 4 * kGi);
  auto over_team = r_.take(base::Context::Background(), "alpha", 5 * kGi, sayer());
  ASSERT_FALSE(over_team.ok());
  EXPECT_EQ(over_team.error().Text(),
            "this needs 5.0 GiB of memory, and the limit of the team alpha is 4.0 GiB");
  auto over_server = r_.take(base::Context::Background(), "beta", 12 * kGi, sayer());
  ASSERT_FALSE(over_server.ok());
  EXPECT_EQ(over_server.error().Text(), "this needs 12.0 GiB of memory, and the server has 10.0 GiB");
  EXPECT_TRUE(said().empty());
}

TEST_F(RoomsTest, EvictsAnIdleEnvironment) {
  // A finished test run leaves its 8 GiB counted but unprotected. Only 10 - 8 = 2 GiB are free for
  // alpha's 4, so beta has to go.
  run("beta", "test", 8 * kGi);
  ASSERT_TRUE(r_.begin(base::Context::Background(), "alpha").ok());
  ASSERT_TRUE(r_.take(base::Context::Background(), "alpha", 4 * kGi, sayer()).ok());
  EXPECT_EQ(evicted(), std::vector<std::string>{"beta"});
  EXPECT_EQ(said(), std::vector<std::string>{"making room: the environment of the team beta is idle"});
  EXPECT_EQ(r_.get("alpha").used, 4 * kGi);
  EXPECT_EQ(r_.get("beta").used, 0);
  // The mark set for the time of the eviction is gone again, or beta's next run could never begin.
  EXPECT_FALSE(r_.get("beta").busy);
}

TEST_F(RoomsTest, HeldEnvironmentMakesOthersWaitUntilItGoesDown) {
  run("beta", "up", 8 * kGi);
  ASSERT_TRUE(r_.begin(base::Context::Background(), "alpha").ok());
  base::Result<void> admitted = base::Errorf("not yet");
  std::thread t([&] { admitted = r_.take(base::Context::Background(), "alpha", 4 * kGi, sayer()); });
  ASSERT_TRUE(base::Eventually([&] { return !said().empty(); }));
  // The successful down sets beta's use to 0 and wakes alpha, which then fits without an eviction.
  // Should alpha not be asleep yet, the raised count of changes still makes it look again.
  run("beta", "down", 0);
  t.join();
  EXPECT_TRUE(admitted.ok());
  EXPECT_EQ(said(), std::vector<std::string>{
                        "waiting for room: this needs 4.0 GiB of 10.0 GiB, and there is in use: beta 8.0 GiB"});
  EXPECT_TRUE(evicted().empty());
  EXPECT_EQ(r_.get("alpha").used, 4 * kGi);
}

TEST_F(RoomsTest, HeldEnvironmentIsEvictedOnceKeepHasPassed) {
  run("beta", "up", 8 * kGi);
  base::Result<void> admitted = base::Errorf("not yet");
  std::thread t([&] { admitted = r_.take(base::Context::Background(), "alpha", 4 * kGi, sayer()); });
  ASSERT_TRUE(base::Eventually([&] { return !said().empty(); }));
  // run has already moved the clock by a second, so 2 hours and 1 second have now passed since
  // beta's end, just over the keep.
  advance(std::chrono::hours(2));
  t.join();
  EXPECT_TRUE(admitted.ok());
  EXPECT_EQ(evicted(), std::vector<std::string>{"beta"});
  ASSERT_EQ(said().size(), 2u);
  EXPECT_EQ(said()[1], "making room: the environment of the team beta is idle");
}

TEST_F(RoomsTest, LongestIdleGoesFirstThenByName) {
  // Together the two fill the 10 GiB, so evicting either one is enough for 4 GiB. measured leaves
  // their end times untouched and equal.
  r_.measured("gamma", 5 * kGi);
  r_.measured("beta", 5 * kGi);
  // Equal end times, as after the start-up measurement: the first by name.
  ASSERT_TRUE(r_.take(base::Context::Background(), "alpha", 4 * kGi, sayer()).ok());
  EXPECT_EQ(evicted(), std::vector<std::string>{"beta"});
  // gamma's last run ended before beta's.
  r_.add("alpha", 0);
  run("gamma", "test", 5 * kGi);
  run("beta", "test", 5 * kGi);
  ASSERT_TRUE(r_.take(base::Context::Background(), "alpha", 4 * kGi, sayer()).ok());
  // beta is still listed from the first half; gamma is the new entry, as its run ended a second
  // earlier.
  EXPECT_EQ(evicted(), (std::vector<std::string>{"beta", "gamma"}));
}

TEST_F(RoomsTest, OwnEnvironmentMakesRoomForItsNewOne) {
  run("alpha", "test", 8 * kGi);
  ASSERT_TRUE(r_.begin(base::Context::Background(), "alpha").ok());
  // Its own 8 GiB do not count against the request, so 9 of 10 GiB fit.
  ASSERT_TRUE(r_.take(base::Context::Background(), "alpha", 9 * kGi, sayer()).ok());
  EXPECT_EQ(r_.get("alpha").used, 9 * kGi);
  EXPECT_TRUE(evicted().empty());
  r_.end("alpha", "test", true);

  // beta is busy with 5 GiB and never evicted; alpha's own old environment goes, then it waits.
  r_.add("alpha", 0, 4 * kGi);
  ASSERT_TRUE(r_.begin(base::Context::Background(), "beta").ok());
  ASSERT_TRUE(r_.take(base::Context::Background(), "beta", 5 * kGi, sayer()).ok());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  base::Result<void> admitted = base::Ok();
  // With beta's 5 GiB in use, 5 are free and alpha needs 6. Its own old 4 GiB are the only
  // candidate left and are evicted without a line to say; that frees nothing more for it, so the
  // next round waits until the cancel.
  std::thread t([&, c = ctx] { admitted = r_.take(c, "alpha", 6 * kGi, sayer()); });
  ASSERT_TRUE(base::Eventually([&] { return !said().empty(); }));
  cancel();
  t.join();
  ASSERT_FALSE(admitted.ok());
  EXPECT_TRUE(admitted.error().Is(base::ErrCancelled()));
  EXPECT_EQ(evicted(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(said(), std::vector<std::string>{
                        "waiting for room: this needs 6.0 GiB of 10.0 GiB, and there is in use: beta 5.0 GiB"});
  EXPECT_EQ(r_.get("alpha").used, 0);
}

TEST_F(RoomsTest, FailedEvictionKeepsTheRoom) {
  run("beta", "test", 8 * kGi);
  fail_eviction_ = true;
  // The error of the eviction ends take at once, with no retry and no waiting. beta's memory stays
  // counted, since its environment may still be there.
  auto admitted = r_.take(base::Context::Background(), "alpha", 4 * kGi, sayer());
  ASSERT_FALSE(admitted.ok());
  EXPECT_EQ(admitted.error().Text(), "cannot delete");
  EXPECT_EQ(r_.get("beta").used, 8 * kGi);
  EXPECT_FALSE(r_.get("beta").busy);
}

TEST_F(RoomsTest, BeginWaitsWhileBusyAndEndsOnCancel) {
  ASSERT_TRUE(r_.begin(base::Context::Background(), "alpha").ok());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  base::Result<void> began = base::Ok();
  std::atomic<bool> done{false};
  std::thread t([&, c = ctx] {
    began = r_.begin(c, "alpha");
    done = true;
  });
  // It makes no difference whether the cancel comes before or during the second begin's wait:
  // alpha stays busy, so only the ended context lets it return.
  cancel();
  t.join();
  ASSERT_FALSE(began.ok());
  EXPECT_TRUE(began.error().Is(base::ErrCancelled()));
  // The failed begin has not touched the mark, which still belongs to the first run.
  EXPECT_TRUE(r_.get("alpha").busy);
  // The room frees when the run ends, and the next run takes it.
  std::thread next([&] { began = r_.begin(base::Context::Background(), "alpha"); });
  // end may come before or after the new thread's begin: it either finds the room free or is woken
  // by the change.
  r_.end("alpha", "test", false);
  next.join();
  EXPECT_TRUE(began.ok());
  EXPECT_TRUE(r_.get("alpha").busy);
}

}  // namespace
}  // namespace morlisk::server
