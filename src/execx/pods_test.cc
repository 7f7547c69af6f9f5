/*
 * Checks the pod table from kubectl's answers through to the JSON text. Both tests script the pod
 * list and the event list separately, because Cluster::Pods makes two calls and treats their
 * failures differently. Rows compares one complete JSON string, so a change in order, cutting, or
 * the handling of a missing field shows up there. The second test covers an empty list, a failing
 * event call and a failing pod call.
 */
#include "execx/pods.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "execx/cluster.h"
#include "execx/testing.h"

namespace morlisk::execx {
namespace {

using faketest::FakeTools;
using faketest::Rule;
using faketest::Str;

// The full argument list including context and namespace, so the test also pins which cluster and
// namespace are asked.
const std::vector<std::string> kPods = {"--context", "kind-morlisk", "-n", "shop",
                                        "get",       "pods",         "-o", "json"};
const std::vector<std::string> kEvents = {"--context",
                                          "kind-morlisk",
                                          "-n",
                                          "shop",
                                          "get",
                                          "events",
                                          "--field-selector",
                                          "type=Warning,involvedObject.kind=Pod",
                                          "--sort-by=.lastTimestamp",
                                          "-o",
                                          "json"};

Cluster Handle(std::ostream* out = nullptr) { return faketest::ShopCluster(out); }

// The message goes through Str because it is quoted as a JSON string, while reason and pod are
// pasted in as they are and must need no escaping.
std::string Event(const std::string& pod, const std::string& reason, const std::string& message) {
  return base::Format(R"({"reason":"%s","message":%s,"involvedObject":{"name":"%s","kind":"Pod"}})",
                      reason, Str(message), pod);
}

TEST(Pods, Rows) {
  FakeTools world;
  // Each pod covers one case: orders-1 waits after a crash, lonely has neither label nor container
  // statuses, db-1 is ready but being deleted, and web-1 has a second container that is not ready.
  std::string pods = R"({"items":[
    {"metadata":{"name":"orders-1","labels":{"app.kubernetes.io/name":"orders"}},
     "status":{"phase":"Running","startTime":"2026-01-01T10:00:00Z","containerStatuses":[
       {"image":"orders:dev","ready":false,"restartCount":4,
        "state":{"waiting":{"reason":"CrashLoopBackOff"}},
        "lastState":{"terminated":{"reason":"Error","exitCode":1}}}]}},
    {"metadata":{"name":"lonely"},"status":{"phase":"Pending"}},
    {"metadata":{"name":"db-1","deletionTimestamp":"2026-01-01T11:00:00Z","labels":{"app.kubernetes.io/name":"db"}},
     "status":{"phase":"Running","containerStatuses":[{"image":"postgres:16","ready":true,"restartCount":0,"state":{"running":{}}}]}},
    {"metadata":{"name":"web-1","labels":{"app.kubernetes.io/name":"web"}},
     "status":{"phase":"Running","containerStatuses":[
       {"image":"web:1","ready":true,"restartCount":1,"state":{"running":{}}},
       {"image":"sidecar:1","ready":false,"restartCount":2,"state":{"running":{}}}]}}
  ]})";
  std::vector<std::string> events;
  for (int i = 1; i <= 7; ++i)
    events.push_back(Event("web-1", "BackOff", base::Format("number %d", i)));
  // A repeat of the first event right after it, to show that equal texts are listed once. The
  // distinct texts are then 1 to 7, and the newest five, 3 to 7, are expected.
  events.insert(events.begin() + 1, Event("web-1", "BackOff", "number 1"));
  // 400 characters are over the limit of 300, so the expected text has 300 of them followed by
  // three dots.
  events.push_back(Event("orders-1", "Unhealthy", std::string(400, 'm')));
  world.Rules({Rule("kubectl", kPods, "{\"stdout\":" + Str(pods) + "}"),
               Rule("kubectl", kEvents,
                    "{\"stdout\":" + Str("{\"items\":[" + base::Join(events, ",") + "]}") + "}")});
  auto rows = Handle().Pods(base::Context::Background());
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  // Rows are expected by service: db, lonely, orders, web. The orders piece uses the delimiter x
  // because its text contains a closing parenthesis followed by a quote, which would end a plain
  // raw string early.
  const std::string want =
      R"([{"image":"postgres:16","lastEnd":"","name":"db-1","ready":false,"restarts":0,"service":"db","started":"0001-01-01T00:00:00Z","state":"Terminating","warnings":[]},)"
      R"({"image":"","lastEnd":"","name":"lonely","ready":false,"restarts":0,"service":"lonely","started":"0001-01-01T00:00:00Z","state":"Pending","warnings":[]},)"
      R"x({"image":"orders:dev","lastEnd":"Error (exit code 1)","name":"orders-1","ready":false,"restarts":4,"service":"orders","started":"2026-01-01T10:00:00Z","state":"CrashLoopBackOff","warnings":["Unhealthy: )x" +
      std::string(300, 'm') +
      R"(..."]},)"
      R"({"image":"web:1","lastEnd":"","name":"web-1","ready":false,"restarts":3,"service":"web","started":"0001-01-01T00:00:00Z","state":"Running","warnings":["BackOff: number 3","BackOff: number 4","BackOff: number 5","BackOff: number 6","BackOff: number 7"]}])";
  EXPECT_EQ(json::Write(ToJson(*rows)), want);
}

TEST(Pods, EmptyListAndFailures) {
  FakeTools world;
  // The events call fails here, yet the table must still succeed.
  world.Rules({Rule("kubectl", kPods, R"({"stdout":"{\"items\":[]}"})"),
               Rule("kubectl", kEvents, R"({"exit":1})")});
  auto rows = Handle().Pods(base::Context::Background());
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(json::Write(ToJson(*rows)), "[]");
  // No rule for events is needed this time, since they are not asked for once the pod list has
  // failed.
  world.Rules({Rule("kubectl", kPods, R"({"stderr":"Unable to connect to the server","exit":1})")});
  auto failed = Handle().Pods(base::Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(),
            "cannot see the pods of the cluster morlisk: Unable to connect to the server");
}

}  // namespace
}  // namespace morlisk::execx
