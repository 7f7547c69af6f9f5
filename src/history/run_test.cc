/*
 * Takes runs through their life without a store: Run::New makes one, Write, Event and SetResult
 * fill it, and Finish settles its status, after which the tests read its fields directly. A
 * subscriber gets a snapshot and a bounded queue for what follows it. The id test depends on state
 * that nextID keeps between calls, so the order of its four calls matters. The last test pins the
 * exact JSON text of requests and summaries, so a renamed or reordered key shows up there.
 */
#include "history/run.h"

#include <gtest/gtest.h>

#include <thread>

#include "report/fixture_test.h"

namespace morlisk::history {
namespace {

base::Time At(int64_t ms) { return base::Time{ms * 1000000, 0}; }

TEST(RunIdTest, IdsAreLocalTimeAndStrictlyIncreasing) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 2027-03-03T09:05:07.004+01:00
  int64_t ms = 1804061107004;
  EXPECT_EQ(idOf(base::Time{ms * 1000000, 0}), "20270303-090507.004");
  // A billion ms is 11 days 13:46:40, which takes 3 March 09:05:07 to 14 March 22:51:47.
  auto a = nextID(At(ms + 1000000000));
  auto b = nextID(At(ms + 1000000000));  // the same millisecond
  // This time lies 1000 seconds before the previous one, yet the id moves on from .005 to .006, so
  // that the text order of ids stays the order of the calls.
  auto c = nextID(At(ms + 999000000));   // the clock stepped back
  // Three billion ms is 34 days 17:20:00, which gives 02:25:07 on 7 April at offset 3600. Summer
  // time has begun by then, so the id reads 03:25:07 with offset 7200. The extra 999999 ns are cut
  // off, not rounded up.
  auto d = nextID(base::Time{(ms + 3000000000) * 1000000 + 999999, 0});  // truncated
  EXPECT_EQ(a.first, "20270314-225147.004");
  EXPECT_EQ(b.first, "20270314-225147.005");
  EXPECT_EQ(c.first, "20270314-225147.006");
  EXPECT_EQ(d.first, "20270407-032507.004");
  EXPECT_EQ(d.second.offset_seconds, 7200);
  EXPECT_EQ(b.second.unix_nanos - a.second.unix_nanos, 1000000);
  EXPECT_EQ(a.second.offset_seconds, 3600);
  EXPECT_EQ(d.second.offset_seconds, 7200);
}

TEST(RunTest, FinishDecidesTheStatus) {
  struct Case {
    std::optional<base::Error> err;
    int failed;
    std::string status, error;
  };
  // A cancelled cause wins even over failed cases and leaves the error text empty. Without an
  // error, the number of failed cases decides.
  const Case cases[] = {
      {base::Error("deploy: no cluster"), 0, "failed", "deploy: no cluster"},
      {base::Error("test run: cancelled", base::ErrCancelled()), 0, "cancelled", ""},
      {base::ErrCancelled(), 3, "cancelled", ""},
      {std::nullopt, 0, "passed", ""},
      {std::nullopt, 2, "failed", ""},
  };
  for (const Case& c : cases) {
    RunPtr run = Run::New("cli", Request{.Kind = "test"});
    run->Failed = c.failed;
    run->Write("some output\n");
    run->Finish(c.err);
    EXPECT_EQ(run->Status, c.status);
    EXPECT_EQ(run->Error, c.error);
    EXPECT_EQ(run->Log, "some output\n");
    EXPECT_NE(run->Ended.unix_nanos, 0);
  }
}

TEST(RunTest, SubscribersGetWhatFollowsTheirSnapshotAndNeverSlowTheRun) {
  RunPtr run = Run::New("ui", Request{.Kind = "up"});
  run->Queue();
  run->Write("before\n");
  run->Event("/ws", json::Value::EmptyObject());
  auto sub = run->Subscribe();
  EXPECT_EQ(sub.log, "before\n");
  EXPECT_EQ(sub.events.size(), 1u);
  ASSERT_NE(sub.queue, nullptr);
  run->Start();
  // Nobody reads the queue during these writes. They must outnumber its places for the drop below
  // to happen, and Write still takes each one.
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(run->Write("x"), 1u);
  run->Finish(std::nullopt);
  std::vector<std::string> kinds;
  while (auto m = sub.queue->Poll()) kinds.push_back(m->Kind);
  ASSERT_EQ(kinds.size(), kQueueSize);
  EXPECT_EQ(kinds.front(), "start");
  // A full queue keeps its oldest messages and drops the new ones. A reader can therefore not
  // count on an "end" message; the closed queue tells it that the run is over.
  EXPECT_EQ(kinds.back(), "log") << "the end did not fit any more";
  EXPECT_TRUE(sub.queue->Closed());
  EXPECT_FALSE(sub.queue->Next(base::Context::Background()).has_value());

  // After Finish there is nothing left to follow, hence no queue. The log holds all 2000 writes,
  // including those the first subscriber's queue dropped.
  auto after = run->Subscribe();
  EXPECT_EQ(after.queue, nullptr);
  EXPECT_EQ(after.log, "before\n" + std::string(2000, 'x'));
  EXPECT_EQ(after.events.size(), 1u);
}

TEST(RunTest, AReaderOnAnotherThreadSeesTheEnd) {
  RunPtr run = Run::New("ui", Request{.Kind = "test"});
  auto sub = run->Subscribe();
  std::vector<std::string> got;
  std::thread reader([&] {
    while (auto m = sub.queue->Next(base::Context::Background())) got.push_back(m->Kind);
  });
  run->Write("a");
  // Unsubscribing null must leave the real subscriber in place, or the reader would miss the end.
  run->Unsubscribe(nullptr);
  run->Finish(std::nullopt);
  // The reader fills the vector without a lock, so it may be looked at only after the join.
  reader.join();
  EXPECT_EQ(got, (std::vector<std::string>{"log", "end"}));
}

TEST(RunTest, ProgressFilesAreMadeRelativeToTheWorkspace) {
  RunPtr run = Run::New("cli", Request{});
  auto progress = [](const std::string& file) {
    json::Value e = json::Value::EmptyObject();
    e["type"] = "progress";
    e["progress"]["File"] = file;
    return e;
  };
  json::Value inside = progress("/ws/scenarios/a.corvinth");
  // Passed as a named value, so that the check below can tell whether Event rewrote the caller's
  // object or its own copy.
  run->Event("/ws", inside);
  run->Event("/ws", progress("/elsewhere/b.corvinth"));
  run->Event("/ws", progress(""));
  EXPECT_EQ(inside["progress"]["File"], json::Value("/ws/scenarios/a.corvinth"))
      << "the caller's event stays";
  EXPECT_EQ(run->Events[0]["progress"]["File"], json::Value("scenarios/a.corvinth"));
  EXPECT_EQ(run->Events[1]["progress"]["File"], json::Value("/elsewhere/b.corvinth"));
  EXPECT_EQ(run->Events[2]["progress"]["File"], json::Value(""));
  EXPECT_EQ(relative("/ws", "/ws/a\\b.corvinth"), "a/b.corvinth");
  // The path begins with "/ws/" but climbs out of the workspace through "..", so it comes back
  // unchanged.
  EXPECT_EQ(relative("/ws", "/ws/../wsx/c"), "/ws/../wsx/c");
}

TEST(RunTest, SetResultKeepsCasesObservedPointsAndTheView) {
  model::LoadedWorkspace ws;
  ws.File = "/ws/morlisk-workspace.yaml";
  runner::Result result = report::testing::Sample();
  result.Cases[0].File = "/ws/scenarios/orders.corvinth";
  // One nanosecond short of 2 ms: the stored time is cut to 1 ms, not rounded.
  result.Cases[0].Duration = base::Duration(1999999);
  result.Cases[1].Failures.push_back("token s3cr3t leaked");
  RunPtr run = Run::New("cli", Request{.Kind = "test"});
  // Set before any text goes in. The log, the case failures and the final error all have to come
  // out with the replacement.
  run->SetHider([](std::string_view s) { return base::ReplaceAll(s, "s3cr3t", "(secret TOKEN)"); });
  run->Write("the token is s3cr3t\n");
  run->SetResult(ws, result, report::Meta{"shop", base::Time{}, {}});
  ASSERT_EQ(run->Cases.size(), 4u);
  // The workspace-relative file, "::" and the scenario's name: Store::LastFailed builds the same
  // key to find a scenario's outcome.
  EXPECT_EQ(run->Cases[0].Key, "scenarios/orders.corvinth::an order is shown");
  EXPECT_EQ(result.Cases[0].File, "scenarios/orders.corvinth") << "the caller's result too";
  EXPECT_EQ(run->Cases[0].MS, 1);
  EXPECT_TRUE(run->Cases[0].OK);
  EXPECT_FALSE(run->Cases[1].OK);
  EXPECT_EQ(run->Cases[1].Failures.back(), "token (secret TOKEN) leaked");
  EXPECT_EQ(run->Passed, 2);
  EXPECT_EQ(run->Failed, 2);
  ASSERT_NE(run->Report, nullptr);
  EXPECT_EQ(run->Report->Total, 4);
  run->Finish(base::Error("it failed with s3cr3t"));
  EXPECT_EQ(run->Log, "the token is (secret TOKEN)\n");
  EXPECT_EQ(run->Error, "it failed with (secret TOKEN)");
  // Store::Save writes this same encoding to disk, so the secret may not survive in any field of
  // it, the report view included.
  std::string json = agentapi::Encode(*run->Snapshot());
  EXPECT_EQ(json.find("s3cr3t"), std::string::npos);
}

TEST(RunTest, TheJsonFormOfRequestsAndSummaries) {
  Request r{.Kind = "test", .Flow = "shop"};
  EXPECT_EQ(agentapi::Encode(r),
            "{\"flow\":\"shop\",\"kind\":\"test\",\"local\":null,\"mock\":null,\"refs\":null,"
            "\"reset\":false,\"skipBuild\":false,\"skipDeploy\":false,\"tags\":null,"
            "\"together\":false,\"with\":null}");
  // Once set, "failed" and "scenarios" appear in the JSON; the request above left them out, while
  // its other empty fields were written as null, false or text.
  r.Scenarios = {"pay"};
  r.Failed = true;
  r.Tags = {{"", "1.2"}};
  Summary s{.ID = "20270303-090507.004", .Request = r,
            .Started = base::Time{1804061107004000000, 3600}, .Status = "running"};
  EXPECT_EQ(agentapi::Encode(s),
            "{\"failed\":0,\"id\":\"20270303-090507.004\",\"passed\":0,\"request\":{\"failed\":true,"
            "\"flow\":\"shop\",\"kind\":\"test\",\"local\":null,\"mock\":null,\"refs\":null,"
            "\"reset\":false,\"scenarios\":[\"pay\"],\"skipBuild\":false,\"skipDeploy\":false,"
            "\"tags\":{\"\":\"1.2\"},\"together\":false,\"with\":null},\"started\":"
            "\"2027-03-03T09:05:07.004+01:00\",\"status\":\"running\"}");
  // Decoding matches keys without regard to case and passes over unknown ones.
  auto back = agentapi::Decode<Summary>(
      "{\"ID\":\"x\",\"Status\":\"passed\",\"REQUEST\":{\"Kind\":\"up\"},\"unknown\":1}");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->ID, "x");
  EXPECT_EQ(back->Request.Kind, "up");
}

}  // namespace
}  // namespace morlisk::history
