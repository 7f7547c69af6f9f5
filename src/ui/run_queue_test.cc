/*
 * Drives the run queue over HTTP and checks what it leaves behind: answers, logs, statuses and the
 * saved history. The tests set switches on engine_ (hold, take_lock, problems) before Start, post
 * to /api/runs, and then watch a worker that runs on its own thread. Since a POST returns while
 * its run may still be queued, WaitStarted has to come before a check on a run in progress, and
 * WaitEnded before a check on its outcome.
 */
#include <gtest/gtest.h>

#include "execx/testing.h"
#include "ui/fixture_test.h"

namespace morlisk::ui::testing {
namespace {

// Needs a summary with an id, because the result of Find is dereferenced; an error answer has
// none.
std::string idOf(const json::Value& summary) { return summary.Find("id")->as_string(); }

class QueueTest : public UiTest {
 protected:
  // The status check is an EXPECT because a fatal ASSERT returns without a value, which does not
  // compile in a function that returns one.
  json::Value StartTest(const std::string& flow = "checkout") {
    http::ClientResponse r = Post("/api/runs", R"({"kind":"test","flow":")" + flow + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return J(r);
  }
  // Reads the live history, so it also works for a run that has not ended. The id must belong to a
  // run in that history.
  std::string LogOf(const std::string& id) { return ui_->history().Get(id)->Snapshot()->Log; }
};

TEST_F(QueueTest, RefusesBadRequests) {
  Start();
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"{", 400, ""},
      {R"({"kind":"deploy"})", 400, R"({"error":"unknown operation \"deploy\""})"},
      {R"({"kind":"up"})", 400, R"({"error":"choose a flow"})"},
      {R"({"kind":"test","refs":{"orders":"-x"}})", 400, ""},
  };
  for (const Case& c : cases) {
    http::ClientResponse r = Post("/api/runs", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // An empty text means that only the status counts. The server ends its JSON answers with a
    // newline, so one is added to the expected text.
    if (!c.text.empty()) EXPECT_EQ(r.body, c.text + "\n");
  }
  // A refused request must not leave a run behind.
  EXPECT_EQ(J(Get("/api/runs")), json::Value::EmptyArray());
}

TEST_F(QueueTest, TeamWithoutBuildsRefusesLocal) {
  // Builds is false in a default Team, which is what makes the request for a local build a 403.
  auto team = std::make_shared<Team>();
  Start(team);
  http::ClientResponse r = Post("/api/runs", R"({"kind":"test","local":["orders"]})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(J(r)["error"],
            json::Value("this server does not build services: choose published images (tags)"));
}

TEST_F(QueueTest, WaitsOnTheClusterLockWhileMoreAreQueued) {
  execx::faketest::FakeTools tools;
  execx::Cluster other;
  other.Name = "shop";
  other.Namespace = "shop";
  // Holding the cluster lock here makes the first run block on it. The value in held is the
  // release function, which is called once the waiting state has been checked.
  auto held = other.Lock(base::Context::Background(), "morlisk test", nullptr);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  engine_->take_lock = true;
  Start();
  json::Value first = StartTest();
  EXPECT_EQ(first["status"], json::Value("queued"));
  json::Value second = StartTest();
  json::Value third = StartTest();
  ASSERT_TRUE(engine_->WaitStarted(1));
  // The first run waits for the lock of the other process; the others wait behind it.
  for (int i = 0; i < 3000 && LogOf(idOf(first)).find("waiting: cluster") == std::string::npos;
       ++i) {
    // 3000 rounds of 10 ms give the line up to 30 seconds to appear; a started run need not have
    // logged it yet.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(LogOf(idOf(first)).find("waiting: cluster 'shop' is in use by 'morlisk test'"),
            std::string::npos)
      << LogOf(idOf(first));
  EXPECT_EQ(LogOf(idOf(second)), "waiting: 1 run(s) go first\n");
  EXPECT_EQ(LogOf(idOf(third)), "waiting: 2 run(s) go first\n");
  json::Value cluster = J(Get("/api/cluster"));
  EXPECT_EQ(cluster["busy"], json::Value(idOf(first)));
  // The busy run is not counted: of three posted runs one is busy and two are queued.
  EXPECT_EQ(cluster["queued"], json::Value(2));
  (*held)();
  EXPECT_EQ(WaitEnded(idOf(first)), "passed");
  EXPECT_EQ(WaitEnded(idOf(third)), "passed");
  EXPECT_EQ(engine_->started(), 3);
  // The second run needs no wait of its own: runs go one at a time in order, so it ended before
  // the third did.
  std::string log = LogOf(idOf(second));
  EXPECT_NE(log.find("engine test checkout as morlisk ui: test checkout"), std::string::npos);
  EXPECT_NE(log.find("\n0 scenario(s): 0 passed, 0 failed\n"), std::string::npos) << log;
  json::Value done = J(Get("/api/cluster"));
  // An idle queue leaves both fields out instead of sending an empty id and a zero.
  EXPECT_EQ(done.Find("busy"), nullptr);
  EXPECT_EQ(done.Find("queued"), nullptr);
}

TEST_F(QueueTest, RefusesPastTheLimit) {
  engine_->hold = true;
  Start();
  std::string first;
  // The running run counts towards kMaxQueue, so 51 posts are accepted and the 52nd gets 429. With
  // hold set, the first run cannot end and free a place meanwhile.
  for (size_t i = 0; i < kMaxQueue; ++i) {
    json::Value s = StartTest();
    if (i == 0) first = idOf(s);
  }
  http::ClientResponse over = Post("/api/runs", R"({"kind":"test"})");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, "{\"error\":\"too many runs are waiting\"}\n");
  engine_->Open();
}

TEST_F(QueueTest, CancelsWaitingAndRunningRuns) {
  engine_->hold = true;
  Start();
  std::string running = idOf(StartTest());
  std::string waiting = idOf(StartTest());
  std::string last = idOf(StartTest());
  ASSERT_TRUE(engine_->WaitStarted(1));
  http::ClientResponse c = Post("/api/runs/" + waiting + "/cancel", "");
  ASSERT_EQ(c.status, 200) << c.body;
  // A waiting run is cancelled within the request itself, so the answer already has the final
  // status and no WaitEnded is needed.
  EXPECT_EQ(J(c)["status"], json::Value("cancelled"));
  EXPECT_EQ(LogOf(waiting), "waiting: 1 run(s) go first\n\ncancelling...\n");
  // A run that has ended cannot be cancelled again; that is a conflict, not a success.
  EXPECT_EQ(Post("/api/runs/" + waiting + "/cancel", "").status, 409);
  EXPECT_EQ(J(Get("/api/cluster"))["queued"], json::Value(1));
  // The running one ends as cancelled, without an error line.
  EXPECT_EQ(Post("/api/runs/" + running + "/cancel", "").status, 200);
  EXPECT_EQ(WaitEnded(running), "cancelled");
  EXPECT_EQ(LogOf(running).find("error:"), std::string::npos) << LogOf(running);
  engine_->Open();
  EXPECT_EQ(WaitEnded(last), "passed");
  EXPECT_EQ(Post("/api/runs/" + running + "/cancel", "").status, 409);
  // Saved: a fresh store reads them back.
  history::Store fresh(base::DirName(file_));
  EXPECT_EQ(fresh.Get(waiting)->Now().Status, "cancelled");
  EXPECT_EQ(fresh.Get(running)->Now().Status, "cancelled");
}

TEST_F(QueueTest, CloseCancelsRunningAndQueuedRuns) {
  engine_->hold = true;
  Start();
  std::string running = idOf(StartTest());
  std::string queued = idOf(StartTest());
  ASSERT_TRUE(engine_->WaitStarted(1));
  ui_->Close();
  history::Store fresh(base::DirName(file_));
  EXPECT_EQ(fresh.Get(running)->Now().Status, "cancelled");
  EXPECT_EQ(fresh.Get(queued)->Now().Status, "cancelled");
  // The queued run was saved as cancelled without ever reaching the engine.
  EXPECT_EQ(engine_->started(), 1);
  // Close does not stop the HTTP listener, so a late request still gets an answer.
  http::ClientResponse after = Post("/api/runs", R"({"kind":"down"})");
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(J(after)["error"], json::Value("morlisk is stopping"));
}

TEST_F(QueueTest, ToolProblemsFailTheRun) {
  engine_->problems = {"docker not found", "kind not found"};
  Start();
  std::string id = idOf(StartTest());
  EXPECT_EQ(WaitEnded(id), "failed");
  history::RunPtr run = ui_->history().Get(id);
  EXPECT_EQ(run->Now().Error, "docker not found; kind not found (run 'morlisk doctor')");
  EXPECT_TRUE(run->Snapshot()->Log.ends_with(
      "\nerror: docker not found; kind not found (run 'morlisk doctor')\n"));
}

TEST_F(QueueTest, DownWhenNothingIsUp) {
  Start();
  http::ClientResponse r = Post("/api/runs", R"({"kind":"down"})");
  std::string id = idOf(J(r));
  EXPECT_EQ(WaitEnded(id), "passed");
  EXPECT_NE(LogOf(id).find("as morlisk ui: down\nnothing is up; nothing to do\n"),
            std::string::npos)
      << LogOf(id);
}

TEST_F(QueueTest, FailedWithNothingFailedBefore) {
  Start();
  std::string id = idOf(J(Post("/api/runs", R"({"kind":"test","failed":true})")));
  EXPECT_EQ(WaitEnded(id), "passed");
  EXPECT_EQ(LogOf(id), "no scenario failed the last time that it ran\n");
  EXPECT_EQ(engine_->started(), 0);
}

TEST_F(QueueTest, NothingToTestIsNoSuccess) {
  // A workspace without scenarios: a plain test request has nothing to run, which is not a pass.
  std::filesystem::remove_all(base::DirName(file_) + "/flows");
  Start();
  std::string id = idOf(J(Post("/api/runs", R"({"kind":"test"})")));
  EXPECT_EQ(WaitEnded(id), "failed");
  EXPECT_EQ(ui_->history().Get(id)->Now().Error,
            "there is no flow to test: tag the scenarios with @flow");
  // That message belongs to a request with failed set, where having nothing to run counts as
  // passed.
  EXPECT_EQ(LogOf(id).find("no scenario failed"), std::string::npos) << LogOf(id);
  EXPECT_EQ(engine_->started(), 0);
}

}  // namespace
}  // namespace morlisk::ui::testing
