/*
 * Exercises the log and digest calls of Cluster against a scripted kubectl, so no cluster is
 * needed. The tests hand FakeTools the argument lists they expect together with JSON answers, then
 * call a new handle and compare the text, map or files that come back. Pod snapshots are built
 * from PodJson rows that SnapshotAnswer wraps into one kubectl answer. Rules have to be set before
 * the call they answer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "execx/cluster.h"
#include "execx/testing.h"

namespace morlisk::execx {
namespace {

using faketest::FakeTools;
using faketest::PrefixRule;
using faketest::Rule;
using faketest::Str;

std::vector<std::string> Q(std::vector<std::string> args) {
  return faketest::InShop(std::move(args));
}

// `statuses` is the inside of a JSON array, so empty text gives a pod without container statuses.
// `deleting` inserts the deletion timestamp with its own trailing comma, which keeps the JSON
// valid with and without it.
std::string PodJson(const std::string& name, const std::string& service, const std::string& created,
                    const std::string& statuses, bool deleting = false) {
  return base::Format(
      R"({"kind":"Pod","metadata":{"name":"%s","creationTimestamp":"%s",%s"labels":{"app.kubernetes.io/name":"%s"}},"status":{"containerStatuses":[%s]}})",
      name, created, deleting ? R"("deletionTimestamp":"2026-01-01T12:00:00Z",)" : "", service,
      statuses);
}

// The pod list travels as text inside the fake's own JSON answer, so it goes through Str to be
// quoted once more.
std::string SnapshotAnswer(const std::vector<std::string>& items) {
  return "{\"stdout\":" + Str("{\"items\":[" + base::Join(items, ",") + "]}") + "}";
}

Cluster Handle(std::ostream* out = nullptr) { return faketest::ShopCluster(out); }

const std::string kRunning =
    R"({"restartCount":0,"imageID":"docker.io/library/orders@sha256:abc","state":{"running":{}}})";

TEST(ServiceLog, NewestLivePodAndPreviousRun) {
  FakeTools world;
  // Two restarts make ServiceLog ask for the run before the current one, which is why the logs
  // rule below carries --previous.
  std::string restarted = R"({"restartCount":2,"state":{"running":{}}})";
  world.Rules({
      Rule("kubectl", Q({"get", "deployments,pods", "-o", "json"}),
           SnapshotAnswer({PodJson("orders-old", "orders", "2026-01-01T09:00:00Z", kRunning, true),
                           PodJson("orders-new", "orders", "2026-01-01T10:00:00Z", restarted),
                           PodJson("gone-1", "gone", "2026-01-01T10:00:00Z", kRunning, true)})),
      Rule("kubectl", Q({"logs", "orders-new", "--tail=400", "--previous"}),
           R"({"stdout":"a\nb\nc\n"})"),
  });
  auto ctx = base::Context::Background();
  // The lines a, b and c cut to the last 2 leave b and c, without the final line end.
  EXPECT_EQ(Handle().ServiceLog(ctx, "orders", 2), "b\nc");
  EXPECT_EQ(Handle().ServiceLog(ctx, "gone", 15), "") << "only a terminating pod";
  EXPECT_EQ(Handle().ServiceLog(ctx, "nobody", 15), "");
}

TEST(LogSince, OneSecondEarlierInWholeSeconds) {
  FakeTools world;
  // The log is 70000 + 3 bytes long. The result keeps the last 60000 behind three dots, which
  // makes 60003 bytes that still finish with "end".
  std::string big(70000, 'x');
  world.Rules({
      Rule("kubectl", Q({"get", "deployments,pods", "-o", "json"}),
           SnapshotAnswer({PodJson("orders-1", "orders", "2026-01-01T10:00:00Z", kRunning)})),
      Rule("kubectl", Q({"logs", "orders-1", "--timestamps", "--since-time=2026-12-17T10:04:04Z"}),
           "{\"stdout\":" + Str(big + "end") + "}"),
  });
  // 11:04:05.7 at +01:00 is 10:04:05.7 in UTC. Dropping the fraction and going back one second
  // gives the 10:04:04Z of the rule above.
  auto since = base::ParseRfc3339("2026-12-17T11:04:05.7+01:00");
  ASSERT_TRUE(since.ok());
  std::string got = Handle().LogSince(base::Context::Background(), "orders", *since);
  EXPECT_EQ(got.size(), 60003u);
  EXPECT_EQ(got.substr(0, 3), "...");
  EXPECT_EQ(got.substr(got.size() - 3), "end");
}

TEST(Digests, FromTheFirstContainerOfTheNewestPod) {
  FakeTools world;
  // Without an @ part there is no digest to report, so redis is left out of the map, as is the pod
  // that has no container statuses.
  std::string no_digest =
      R"({"restartCount":0,"imageID":"docker.io/library/redis:7","state":{"running":{}}})";
  world.Rules({Rule("kubectl", Q({"get", "deployments,pods", "-o", "json"}),
                    SnapshotAnswer({PodJson("orders-1", "orders", "2026-01-01T10:00:00Z", kRunning),
                                    PodJson("redis-1", "redis", "2026-01-01T10:00:00Z", no_digest),
                                    PodJson("empty-1", "empty", "2026-01-01T10:00:00Z", "")}))});
  auto got = Handle().Digests(base::Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"orders", "sha256:abc"}}));
  // An unreachable cluster has to surface as an error, not as an empty map that would read as "no
  // digests".
  world.Rules({Rule("kubectl", Q({"get", "deployments,pods", "-o", "json"}),
                    R"({"stderr":"refused","exit":1})")});
  auto failed = Handle().Digests(base::Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "cannot see the state of the cluster morlisk: refused");
}

TEST(SaveLogs, FilesWithRedactionAndTheRestartMarker) {
  FakeTools world;
  world.Rules({
      Rule("kubectl", Q({"logs", "deployment/orders"}), R"({"stdout":"token=s3cret now\n"})"),
      Rule("kubectl", Q({"logs", "deployment/orders", "--previous"}),
           R"({"stdout":"before s3cret"})"),
      Rule("kubectl", Q({"logs", "deployment/web"}), R"({"stdout":"listening"})"),
      Rule("kubectl", Q({"logs", "deployment/web", "--previous"}),
           R"({"stderr":"previous terminated container not found","exit":1})"),
      Rule("kubectl", Q({"logs", "deployment/quiet"}),
           R"({"stdout":"unable to retrieve container logs for x"})"),
      Rule("kubectl", Q({"logs", "deployment/quiet", "--previous"}), R"({"exit":1})"),
  });
  std::string folder = world.root() + "/work/flow/logs";
  ASSERT_TRUE(base::MakeDirs(folder).ok());
  // A file from an earlier save, which must be gone afterwards.
  ASSERT_TRUE(base::WriteFile(folder + "/old.log", "x").ok());
  auto redact = [](const std::string& s) { return base::ReplaceAll(s, "s3cret", "***"); };
  auto saved =
      Handle().SaveLogs(base::Context::Background(), {"orders", "web", "quiet"}, folder, redact);
  EXPECT_FALSE(saved.error);
  // The service "quiet" does not count: its output is kubectl's own complaint, not a log.
  EXPECT_EQ(saved.value, 2);
  // The earlier run comes first, then the marker, then the current run. Redaction covers both
  // parts.
  EXPECT_EQ(*base::ReadFile(folder + "/orders.log"),
            "before ***\n--- it started again here ---\ntoken=*** now\n");
  EXPECT_EQ(*base::ReadFile(folder + "/web.log"), "listening\n");
  EXPECT_FALSE(base::Exists(folder + "/quiet.log"));
  EXPECT_FALSE(base::Exists(folder + "/old.log"));
  struct stat st;
  ASSERT_EQ(::stat((folder + "/web.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An empty list of services still clears the folder but keeps the folder itself.
  auto none = Handle().SaveLogs(base::Context::Background(), {}, folder, redact);
  EXPECT_EQ(none.value, 0);
  EXPECT_TRUE(base::IsDir(folder));
  EXPECT_FALSE(base::Exists(folder + "/web.log"));
}

}  // namespace
}  // namespace morlisk::execx
