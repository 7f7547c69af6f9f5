/*
 * Checks the snapshot readers and pod diagnosis on handwritten JSON, then WaitRollouts against a
 * scripted kubectl. The watch tests install a replacement Timing first, because the watch takes
 * its clock and its pauses from there, and then a rule that gives one snapshot per poll. Once the
 * scripted snapshots run out the last one repeats, so a single snapshot can stand for a state that
 * does not change. Counting the snapshot calls afterwards shows at which poll the watch gave up or
 * succeeded.
 */
#include "execx/rollout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "base/text.h"
#include "execx/cluster.h"
#include "execx/testing.h"
#include "execx/timing.h"

namespace morlisk::execx {
namespace {

using namespace std::literals;
using faketest::FakeTools;
using faketest::Rule;
using faketest::Str;

// Goes through itemOf, so the tests that use it cover the reading of the JSON along with the
// judgement on it.
item Parsed(const std::string& json_text) {
  auto v = json::Parse(json_text);
  EXPECT_TRUE(v.ok()) << json_text;
  return itemOf(*v);
}

// The two generations match and the one replica is updated, so availableReplicas alone decides
// whether ready accepts it.
std::string Deployment(const std::string& name, bool is_ready,
                       const std::string& role = "service") {
  return base::Format(
      R"({"kind":"Deployment","metadata":{"name":"%s","generation":2,"labels":{"morlisk.dev/role":"%s"}},)"
      R"("status":{"observedGeneration":2,"replicas":1,"updatedReplicas":1,"availableReplicas":%d}})",
      name, role, is_ready ? 1 : 0);
}

// `statuses` is the inside of the containerStatuses array, without brackets. The label holds the
// service name, and podOf matches on that label, not on the pod's name.
std::string Pod(const std::string& name, const std::string& service, const std::string& statuses,
                const std::string& created = "2026-01-01T10:00:00Z") {
  return base::Format(
      R"({"kind":"Pod","metadata":{"name":"%s","creationTimestamp":"%s","labels":{"app.kubernetes.io/name":"%s"}},)"
      R"("status":{"containerStatuses":[%s]}})",
      name, created, service, statuses);
}

std::string Snapshot(const std::vector<std::string>& items) {
  return "{\"apiVersion\":\"v1\",\"kind\":\"List\",\"items\":[" + base::Join(items, ",") + "]}";
}

// Neither waiting nor terminated and without restarts, so problemOf finds nothing wrong with it.
const std::string kRunning = R"({"restartCount":0,"state":{"running":{}}})";

TEST(Rollout, Readiness) {
  // The second case is accepted with capitalized field names and with an observed generation ahead
  // of the current one. The refused cases each break one condition: a stale generation, no
  // replicas at all, an old replica still present beside the updated one, and an updated replica
  // that is not available.
  const std::pair<std::string, bool> cases[] = {
      {R"({"metadata":{"generation":2},"status":{"observedGeneration":2,"replicas":2,"updatedReplicas":2,"availableReplicas":2}})",
       true},
      {R"({"Metadata":{"Generation":2},"Status":{"ObservedGeneration":3,"Replicas":1,"UpdatedReplicas":1,"AvailableReplicas":1}})",
       true},
      {R"({"metadata":{"generation":3},"status":{"observedGeneration":2,"replicas":1,"updatedReplicas":1,"availableReplicas":1}})",
       false},
      {R"({"metadata":{"generation":1},"status":{"observedGeneration":1,"replicas":0,"updatedReplicas":0,"availableReplicas":0}})",
       false},
      {R"({"metadata":{"generation":1},"status":{"observedGeneration":1,"replicas":2,"updatedReplicas":1,"availableReplicas":1}})",
       false},
      {R"({"metadata":{"generation":1},"status":{"observedGeneration":1,"replicas":1,"updatedReplicas":1,"availableReplicas":0}})",
       false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ready(Parsed(text)), want) << text;
}

TEST(Rollout, NewestLivePod) {
  // The entries that must lose each have one reason to: a-4 is the newest of its service but is
  // being deleted, b-1 is newer still but belongs to another service, and the Deployment named a
  // is no pod. Of a-2 and a-3, created in the same second, the later entry wins.
  auto items = itemsOf(Snapshot({
      Pod("a-1", "a", kRunning, "2026-01-01T10:00:00Z"),
      Pod("a-2", "a", kRunning, "2026-01-01T11:00:00Z"),
      Pod("a-3", "a", kRunning, "2026-01-01T11:00:00Z"),
      R"({"kind":"Pod","metadata":{"name":"a-4","creationTimestamp":"2026-01-01T12:00:00Z","deletionTimestamp":"x","labels":{"app.kubernetes.io/name":"a"}}})",
      Pod("b-1", "b", kRunning, "2026-01-01T13:00:00Z"),
      Deployment("a", true),
  }));
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(podOf(*items, "a").Metadata.Name, "a-3");
  // A service without pods gives an item with an empty Kind, not an error.
  EXPECT_EQ(podOf(*items, "c").Kind, "");
}

TEST(Rollout, ProblemOfAPod) {
  struct Case {
    std::string name;
    std::string status;  // the pod's status object
    std::string text;
    bool fatal, waiting;
    int64_t restarts, observed;
  };
  // Each case fixes which rule wins. The configuration error reports its waiting reason although
  // the last run ended with code 1, and as a fatal problem it leaves restarts at 0 while observed
  // is 1. The out-of-memory case has an unlisted reason, so the exit and the count of 3 make its
  // text. In the second-container case the first one runs without trouble, so the loop goes on to
  // the next.
  const Case cases[] = {
      {"unschedulable",
       R"({"conditions":[{"type":"PodScheduled","status":"False","message":"0/1 nodes are available: Insufficient memory."}]})",
       "there is no room for it in the cluster: 0/1 nodes are available: Insufficient memory.",
       false, true, 0, 0},
      {"pull back-off",
       R"({"containerStatuses":[{"restartCount":0,"state":{"waiting":{"reason":"ImagePullBackOff","message":"Back-off pulling image"}}}]})",
       "its image cannot be pulled: Back-off pulling image", false, true, 0, 0},
      {"configuration error",
       R"({"containerStatuses":[{"restartCount":1,"lastState":{"terminated":{"exitCode":1}},"state":{"waiting":{"reason":"CreateContainerConfigError","message":"secret \"x\" not found"}}}]})",
       "CreateContainerConfigError: secret \"x\" not found", true, false, 0, 1},
      {"out of memory, restarted",
       R"({"containerStatuses":[{"restartCount":3,"lastState":{"terminated":{"reason":"OOMKilled","exitCode":137}},"state":{"waiting":{"reason":"CrashLoopBackOff"}}}]})",
       "it used more memory than its limit (resources.memory) and was started again 3 time(s)",
       false, false, 3, 3},
      {"ended, running again",
       R"({"containerStatuses":[{"restartCount":2,"lastState":{"terminated":{"exitCode":2}},"state":{"running":{}}}]})",
       "it ended with exit code 2 and was started again 2 time(s)", false, false, 0, 2},
      {"terminated now wins over the last state",
       R"({"containerStatuses":[{"restartCount":0,"state":{"terminated":{"exitCode":3}},"lastState":{"terminated":{"exitCode":4}}}]})",
       "it ended with exit code 3", false, false, 0, 0},
      {"second container decides",
       R"({"containerStatuses":[)" + kRunning +
           R"(,{"restartCount":1,"state":{"waiting":{"reason":"CrashLoopBackOff"}}}]})",
       " and was started again 1 time(s)", false, false, 1, 1},
      {"creating",
       R"({"containerStatuses":[{"restartCount":0,"state":{"waiting":{"reason":"ContainerCreating"}}}]})",
       "", false, false, 0, 0},
      {"running", R"({"containerStatuses":[)" + kRunning + "]}", "", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    // The case supplies only the status, so this also shows that a pod without metadata can be
    // read.
    problem p = problemOf(Parsed(R"({"kind":"Pod","status":)" + c.status + "}"));
    EXPECT_EQ(p.text, c.text) << c.name;
    EXPECT_EQ(p.fatal, c.fatal) << c.name;
    EXPECT_EQ(p.waiting, c.waiting) << c.name;
    EXPECT_EQ(p.restarts, c.restarts) << c.name;
    EXPECT_EQ(p.observed, c.observed) << c.name;
  }
}

TEST(Rollout, EndOfALog) {
  // Three of the seven lines are stack frames: the `at` line and both lines that begin with dots.
  // Dropping them first leaves four, of which the last three are kept. Counting first would leave
  // only two, since one of the omitted-frames lines is among the last three.
  std::string log =
      "start\r\nException in thread main\r\n\tat com.x.Main.run(Main.java:3)\n"
      "    ... 12 more\n  ... 2 common frames omitted\nCaused by: boom\nend";
  EXPECT_EQ(endOf(log, 3), "Exception in thread main\nCaused by: boom\nend");
  EXPECT_EQ(endOf("a\nb", 40), "a\nb");
  std::string many;
  // The last 40 of these 101 lines are 39 lines of 300 bytes, the word last and 39 line breaks,
  // 11743 bytes together. That is over the limit of 8000, so the beginning is cut and three dots
  // are put in front, which makes 8003.
  for (int i = 0; i < 100; ++i) many += std::string(300, 'x') + "\n";
  std::string tail = endOf(many + "last", 40);
  EXPECT_EQ(tail.size(), 8003u);
  EXPECT_EQ(tail.substr(0, 3), "...");
  EXPECT_EQ(tail.substr(tail.size() - 5), "\nlast");
}

// A clock that moves only when the watch pauses.
class FakeClock {
 public:
  // Installs itself through SetTiming, which the watch reads with CurrentTiming, so it has to
  // exist before WaitRollouts starts and outlive it. Fields not set here, such as waiting_limit,
  // keep their defaults.
  FakeClock(base::Duration poll) {
    Timing t;
    t.rollout_poll = poll;
    t.now = [this] { return now_; };
    // Moves the time forward by the whole pause without waiting, so a timeout of minutes takes no
    // real time. The return value keeps the contract of the real sleep: false once the context has
    // ended.
    t.sleep = [this](const base::Context& ctx, base::Duration d) {
      now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
      return !ctx.Done();
    };
    SetTiming(t);
  }
  // The installed functions hold `this`, so the default Timing must be back before the object is
  // gone. Doing it in the destructor covers tests that a failed ASSERT leaves early.
  ~FakeClock() { SetTiming(Timing{}); }

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Has to equal the full argument list of Cluster::rolloutItems, with the context and namespace in
// front, since it serves both as the rule's pattern and as the filter in Snapshots.
const std::vector<std::string> kSnapshotArgs = {"--context", "kind-morlisk",     "-n", "shop",
                                                "get",       "deployments,pods", "-o", "json"};

// The outer list holds the polls and each inner list the objects of one snapshot. Each kubectl
// call takes the next answer of the sequence.
std::string SnapshotRule(const std::vector<std::vector<std::string>>& polls) {
  std::vector<std::string> answers;
  for (const auto& items : polls) answers.push_back("{\"stdout\":" + Str(Snapshot(items)) + "}");
  return Rule("kubectl", kSnapshotArgs, "{\"seq\":[" + base::Join(answers, ",") + "]}");
}

// The flag for the previous run is part of the arguments, so the current and the previous log of
// one pod need separate rules.
std::string Logs(const std::string& pod, const std::string& answer, bool previous = false) {
  std::vector<std::string> args = {"--context", "kind-morlisk", "-n", "shop", "logs",
                                   pod,         "--tail=400"};
  if (previous) args.push_back("--previous");
  return Rule("kubectl", args, answer);
}

// The jsonpath has to be the same text as in Cluster::events, because it is one of the arguments.
std::string Events(const std::string& pod, const std::string& answer) {
  return Rule("kubectl",
              {"--context", "kind-morlisk", "-n", "shop", "get", "events", "--field-selector",
               "type=Warning,involvedObject.name=" + pod, "-o",
               R"(jsonpath={range .items[*]}{.reason}{": "}{.message}{"\n"}{end})"},
              answer);
}

Cluster Handle(std::ostream* out = nullptr) { return faketest::ShopCluster(out); }

// Adds each comparison as 0 or 1. Calls for logs and events have other arguments and are left out,
// so the result is the number of polls.
size_t Snapshots(const FakeTools& world) {
  size_t n = 0;
  for (const auto& c : world.Journal()) n += c.args == kSnapshotArgs;
  return n;
}

TEST(WaitRollouts, ReadyLinesAndANameGivenTwice) {
  FakeTools world;
  FakeClock clock(10s);
  // db is ready in both snapshots but is struck off the pending list at the first, so it gets one
  // line. orders follows after a single pause of 10 s, and its second mention must add neither a
  // line nor another poll.
  world.Rules({SnapshotRule({
      {Deployment("db", true, "infra"), Deployment("orders", false)},
      {Deployment("db", true, "infra"), Deployment("orders", true)},
  })});
  std::ostringstream out;
  auto r = Handle(&out).WaitRollouts(base::Context::Background(), {"orders", "db", "orders"}, 300s);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(out.str(), "  db is ready (0s)\n  orders is ready (10s)\n");
  EXPECT_EQ(Snapshots(world), 2u);
}

TEST(WaitRollouts, NoNamesTakeOneSnapshotAndItsFailureCounts) {
  FakeTools world;
  FakeClock clock(10s);
  // One poll whose list is empty. With no names nothing is pending, so the watch succeeds, but
  // only after it has taken the snapshot.
  world.Rules({SnapshotRule({{}})});
  EXPECT_TRUE(Handle().WaitRollouts(base::Context::Background(), {}, 300s).ok());
  EXPECT_EQ(Snapshots(world), 1u);
  // Longer than the 500 bytes that the message keeps, so the expected text is its beginning
  // followed by three dots.
  std::string refusal =
      "The connection to the server 127.0.0.1:6443 was refused " + std::string(600, 'x');
  world.Rules({Rule("kubectl", kSnapshotArgs, "{\"stderr\":" + Str(refusal) + ",\"exit\":1}")});
  auto r = Handle().WaitRollouts(base::Context::Background(), {}, 300s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "cannot see the state of the cluster morlisk: " + refusal.substr(0, 500) + "...");
  // kubectl succeeds here, so it is the reading of its output that fails, and the message shows
  // the output in place of a parser error.
  world.Rules({Rule("kubectl", kSnapshotArgs, R"({"stdout":"not json"})")});
  r = Handle().WaitRollouts(base::Context::Background(), {}, 300s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "cannot see the state of the cluster morlisk: not json");
}

TEST(WaitRollouts, AConfigurationErrorFailsAtTheFirstPollWithTheLogTail) {
  FakeTools world;
  FakeClock clock(10s);
  std::string config_error =
      R"({"restartCount":0,"state":{"waiting":{"reason":"CreateContainerConfigError","message":"secret \"db\" not found"}}})";
  std::string log;
  for (int i = 1; i <= 50; ++i) log += base::Format("line %d\n", i);
  world.Rules({
      SnapshotRule({{Deployment("orders", false), Pod("orders-7f9", "orders", config_error)}}),
      Logs("orders-7f9", "{\"stdout\":" + Str(log) + "}"),
  });
  auto r = Handle().WaitRollouts(base::Context::Background(), {"orders"}, 300s);
  ASSERT_FALSE(r.ok());
  std::string tail;
  for (int i = 11; i <= 50; ++i) tail += base::Format("%sline %d", i == 11 ? "" : "\n", i);
  EXPECT_EQ(r.error().Text(),
            "orders is not ready: CreateContainerConfigError: secret \"db\" not found\n"
            "--- end of its log ---\n" +
                tail);
  // A fatal problem does not wait for the limits, so the watch ends before its first pause.
  EXPECT_EQ(Snapshots(world), 1u);
}

TEST(WaitRollouts, PullFailuresCountOnlyWhileEveryPollSeesThem) {
  FakeTools world;
  FakeClock clock(10s);
  // ErrImagePull is one of the waiting reasons that must last beyond the limit before they fail
  // the rollout.
  std::string pulling =
      R"({"restartCount":0,"state":{"waiting":{"reason":"ErrImagePull","message":"pull access denied"}}})";
  std::string creating = R"({"restartCount":0,"state":{"waiting":{"reason":"ContainerCreating"}}})";
  std::vector<std::string> waiting = {Deployment("orders", false),
                                      Pod("orders-1", "orders", pulling)};
  // The third snapshot repeats from 20 s on. The wait restarted there, so it is 40 s old at 60 s
  // and 50 s old at 70 s, the eighth poll. Without the reset at 10 s the wait would count from 0 s
  // and fail at 50 s, the sixth poll. The log rule succeeds with kubectl's own complaint, which
  // counts as no log and makes the report turn to the events.
  world.Rules({
      SnapshotRule(
          {waiting, {Deployment("orders", false), Pod("orders-1", "orders", creating)}, waiting}),
      Logs("orders-1", R"({"stdout":"unable to retrieve container logs for containerd://x"})"),
      Events("orders-1",
             R"({"stdout":"Failed: pull access denied\nBackOff: Back-off pulling image\n"})"),
  });
  auto r = Handle().WaitRollouts(base::Context::Background(), {"orders"}, 300s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "orders is not ready: its image cannot be pulled: pull access denied\n"
            "--- events ---\nFailed: pull access denied\nBackOff: Back-off pulling image");
  // Seen at 0 s, cleared at 10 s, seen again from 20 s: more than 45 s have passed at 70 s.
  EXPECT_EQ(Snapshots(world), 8u);
}

TEST(WaitRollouts, CrashLoops) {
  // CrashLoopBackOff is no deciding reason, so problemOf reports the exit code and gives 3 for
  // both restarts and observed.
  std::string looping3 =
      R"({"restartCount":3,"lastState":{"terminated":{"exitCode":1}},"state":{"waiting":{"reason":"CrashLoopBackOff"}}})";
  // The same count while the container runs: restarts is 0 and observed still 3, which is the
  // difference that the second part below depends on.
  std::string running3 =
      R"({"restartCount":3,"lastState":{"terminated":{"exitCode":1}},"state":{"running":{}}})";
  std::string looping4 = base::ReplaceAll(looping3, "\"restartCount\":3", "\"restartCount\":4");
  std::string looping5 = base::ReplaceAll(looping3, "\"restartCount\":3", "\"restartCount\":5");
  {
    // Infrastructure that restarts fails at once.
    FakeTools world;
    FakeClock clock(10s);
    // Three restarts are enough for infrastructure, without a baseline. The empty log and the
    // empty events lead to the note at the end of the message.
    world.Rules({SnapshotRule({{Deployment("db", false, "infra"), Pod("db-1", "db", looping3)}}),
                 Logs("db-1", R"({"stdout":""})"), Events("db-1", R"({"stdout":""})")});
    auto r = Handle().WaitRollouts(base::Context::Background(), {"db"}, 300s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              "db is not ready: it ended with exit code 1 and was started again 3 time(s) (its log "
              "is empty)");
    EXPECT_EQ(Snapshots(world), 1u);
  }
  {
    // A service that restarted while infrastructure was pending counts from the first poll
    // after it, even when it happens to run at that poll.
    FakeTools world;
    FakeClock clock(10s);
    // At the first poll db is pending, so the 3 restarts of orders are ignored. At the second db
    // is ready and the baseline becomes 3, taken from observed because the container runs. The
    // third poll sees 4, one more than the baseline, and goes on; the fourth sees 5, two more, and
    // fails.
    world.Rules({
        SnapshotRule({
            {Deployment("db", false, "infra"), Deployment("orders", false),
             Pod("orders-1", "orders", looping3)},
            {Deployment("db", true, "infra"), Deployment("orders", false),
             Pod("orders-1", "orders", running3)},
            {Deployment("db", true, "infra"), Deployment("orders", false),
             Pod("orders-1", "orders", looping4)},
            {Deployment("db", true, "infra"), Deployment("orders", false),
             Pod("orders-1", "orders", looping5)},
        }),
        Logs("orders-1", R"({"stdout":""})"),
        Events("orders-1", R"({"stdout":""})"),
    });
    auto r = Handle().WaitRollouts(base::Context::Background(), {"db", "orders"}, 300s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              "orders is not ready: it ended with exit code 1 and was started again 5 time(s) (its "
              "log is empty)");
    EXPECT_EQ(Snapshots(world), 4u);
  }
}

TEST(WaitRollouts, TimeOutReportsInfrastructureFirst) {
  FakeTools world;
  FakeClock clock(10s);
  // There are no pods, so no problem can be found and only the timeout ends the watch. The
  // snapshot lists db before cache, but the message follows the order of the names passed in, with
  // the infrastructure moved ahead of orders.
  world.Rules({SnapshotRule({{Deployment("orders", false), Deployment("db", false, "infra"),
                              Deployment("cache", false, "infra")}})});
  auto r = Handle().WaitRollouts(base::Context::Background(), {"orders", "cache", "db"}, 30s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "cache is not ready after 30s; also not ready: db, orders: it has no pod");
  EXPECT_EQ(Snapshots(world), 5u);  // at 0 to 40 s: at 40 s more than 30 s have passed
}

TEST(WaitRollouts, APodThatRunsButNeverBecomesAvailable) {
  FakeTools world;
  FakeClock clock(100s);
  // A running container with no restarts gives no problem text, so the message falls back to the
  // health check. The polls are 100 s apart and the idle time must exceed 300 s, so the watch ends
  // at 400 s, while the message names the limit and not the time passed.
  world.Rules({SnapshotRule({{Deployment("orders", false), Pod("orders-1", "orders", kRunning)}}),
               Logs("orders-1", R"({"stdout":"listening on :8080\n"})")});
  auto r = Handle().WaitRollouts(base::Context::Background(), {"orders"}, 300s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "orders is not ready after 5m0s: it runs, but its health check does not pass\n"
            "--- end of its log ---\nlistening on :8080");
}

TEST(WaitRollouts, TheLogOfARestartedContainerIsItsPreviousRun) {
  FakeTools world;
  FakeClock clock(100s);
  // Restarted once and running again: too few restarts for a crash loop, so the timeout has to end
  // the watch, at 200 s with polls 100 s apart.
  std::string restarted =
      R"({"restartCount":1,"lastState":{"terminated":{"exitCode":1}},"state":{"running":{}}})";
  // Both logs have content, so the message shows which one was chosen. The output of the new run
  // would hide the reason for the crash.
  world.Rules({SnapshotRule({{Deployment("orders", false), Pod("orders-1", "orders", restarted)}}),
               Logs("orders-1", R"({"stdout":"panic: no db\n"})", true),
               Logs("orders-1", R"({"stdout":"starting\n"})")});
  auto r = Handle().WaitRollouts(base::Context::Background(), {"orders"}, 150s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().Text(),
      "orders is not ready after 2m30s: it ended with exit code 1 and was started again 1 time(s)\n"
      "--- end of its log ---\npanic: no db");
}

TEST(WaitRollouts, CancelDuringThePause) {
  FakeTools world;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Sets no clock, so now() falls back to the steady clock. The time passed stays far below 300 s,
  // and only the cancellation can end the watch.
  Timing t;
  // The capture makes a copy under the same name, because before C++20 a lambda cannot capture a
  // structured binding directly. Cancelling inside the pause ends the context after the first
  // snapshot but before a second one.
  t.sleep = [cancel = cancel](const base::Context& c, base::Duration) {
    cancel();
    return !c.Done();
  };
  SetTiming(t);
  world.Rules({SnapshotRule({{Deployment("orders", false)}})});
  auto r = Handle().WaitRollouts(ctx, {"orders"}, 300s);
  // Comes before the assertions, because a failed ASSERT returns from the test and would leave
  // this sleep function installed for the tests that follow.
  SetTiming(Timing{});
  ASSERT_FALSE(r.ok());
  // The watch must hand back the context's own error, so that a caller can tell a cancellation
  // from a rollout that failed.
  EXPECT_TRUE(r.error().Is(base::ErrCancelled()));
}

}  // namespace
}  // namespace morlisk::execx
