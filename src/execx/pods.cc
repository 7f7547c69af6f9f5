/*
 * Builds the pod table from two kubectl calls and turns it into JSON. Cluster::Pods lists the
 * pods, has `state` reduce each one to a row, and attaches the warning events that
 * Cluster::warnings grouped by pod name. The pod list is required and its failure is returned as
 * an error, while the events are an extra whose failure just leaves the warnings empty. Rows come
 * out sorted by service and then pod name.
 */
#include "execx/pods.h"

#include <algorithm>

#include "base/format.h"
#include "execx/cluster.h"
#include "execx/kubejson.h"
#include "execx/tool.h"
#include "k8s/objects.h"
#include "model/errors.h"

namespace morlisk::execx {
namespace {

// Limits both one event message and the kubectl output quoted in an error.
constexpr size_t kCut = 300;
constexpr size_t kWarningsKept = 5;

}  // namespace

json::Value ToJson(const Pod& pod) {
  json::Array warnings;
  for (const auto& w : pod.Warnings) warnings.push_back(json::Value(w));
  return json::Object{
      {"service", json::Value(pod.Service)},
      {"name", json::Value(pod.Name)},
      {"image", json::Value(pod.Image)},
      {"ready", json::Value(pod.Ready)},
      {"state", json::Value(pod.State)},
      {"restarts", json::Value(pod.Restarts)},
      {"lastEnd", json::Value(pod.LastEnd)},
      {"started",
       json::Value(pod.Started ? base::FormatRfc3339(*pod.Started) : "0001-01-01T00:00:00Z")},
      {"warnings", json::Value(std::move(warnings))},
  };
}

json::Value ToJson(const std::vector<Pod>& pods) {
  json::Array rows;
  for (const auto& p : pods) rows.push_back(ToJson(p));
  return json::Value(std::move(rows));
}

// Starts from the pod's phase and lets more specific facts replace it in order: a container's
// waiting reason, its terminated reason, then deletion. Restarts are summed, so containers with 1
// and 2 restarts give 3, and one container that is not ready makes the whole pod not ready.
Pod state(const json::Value& pod) {
  Pod row;
  const json::Value* metadata = field(&pod, "metadata");
  const json::Value* status = field(&pod, "status");
  row.Ready = true;
  row.Name = textOf(field(metadata, "name"));
  const json::Value* labels = field(metadata, "labels");
  row.Service =
      textOf(labels != nullptr && labels->is_object() ? labels->Find(k8s::kNameLabel) : nullptr);
  // Pods without the name label are listed under their own name, so the service is not left blank
  // for them.
  if (row.Service.empty()) row.Service = row.Name;
  row.State = textOf(field(status, "phase"));
  // A missing or unreadable start time is no error; Started just stays unset.
  if (auto started = base::ParseRfc3339(textOf(field(status, "startTime"))); started.ok())
    row.Started = *started;
  const json::Value* statuses = field(status, "containerStatuses");
  bool any = false;
  if (statuses != nullptr && statuses->is_array()) {
    for (const auto& cs : statuses->as_array()) {
      // The image shown is that of the first container; sidecars do not replace it.
      if (!any) row.Image = textOf(field(&cs, "image"));
      any = true;
      const json::Value* ready = field(&cs, "ready");
      if (ready == nullptr || !ready->is_bool() || !ready->as_bool()) row.Ready = false;
      row.Restarts += intOf(field(&cs, "restartCount"));
      const json::Value* now = field(&cs, "state");
      if (const json::Value* w = field(now, "waiting")) {
        std::string reason = textOf(field(w, "reason"));
        if (!reason.empty()) row.State = reason;
      }
      if (const json::Value* t = field(now, "terminated")) row.State = textOf(field(t, "reason"));
      if (const json::Value* last = field(field(&cs, "lastState"), "terminated"))
        row.LastEnd = base::Format("%s (exit code %d)", textOf(field(last, "reason")),
                                   intOf(field(last, "exitCode")));
    }
  }
  // Ready began as true, so a pod without container statuses, such as one still pending, has to be
  // corrected here.
  if (!any) row.Ready = false;
  // Checked last because the containers of a pod being deleted may still report running and ready.
  if (field(metadata, "deletionTimestamp") != nullptr) {
    row.State = "Terminating";
    row.Ready = false;
  }
  return row;
}

std::map<std::string, std::vector<std::string>> Cluster::warnings(const base::Context& ctx) const {
  std::map<std::string, std::vector<std::string>> out;
  Captured answer =
      kubectl(ctx, {"get", "events", "--field-selector", "type=Warning,involvedObject.kind=Pod",
                    "--sort-by=.lastTimestamp", "-o", "json"});
  if (!answer.ok) return out;
  auto v = json::Parse(answer.text);
  if (!v.ok()) return out;
  const json::Value* items = field(&*v, "items");
  if (items == nullptr || !items->is_array()) return out;
  for (const auto& e : items->as_array()) {
    std::string text = textOf(field(&e, "reason")) + ": " + cut(textOf(field(&e, "message")), kCut);
    // kubectl sorted the events by time, so each list runs from oldest to newest.
    auto& list = out[textOf(field(field(&e, "involvedObject"), "name"))];
    // Compared after the cut, so messages that differ only beyond the limit count as one.
    if (std::find(list.begin(), list.end(), text) != list.end()) continue;
    list.push_back(text);
    // Drops the oldest: of the messages 1 to 7, 3 to 7 remain.
    if (list.size() > kWarningsKept) list.erase(list.begin());
  }
  return out;
}

base::Result<std::vector<Pod>> Cluster::Pods(const base::Context& ctx) const {
  Captured answer = kubectl(ctx, {"get", "pods", "-o", "json"});
  // Stands in as a failure until kubectl has succeeded and its output was parsed.
  base::Result<json::Value> v = base::Error("");
  if (answer.ok) v = json::Parse(answer.text);
  const json::Value* items = v.ok() ? field(&*v, "items") : nullptr;
  // An object without "items" is an empty table; "items" of another type is a failure.
  bool listed = v.ok() && v->is_object() && (items == nullptr || items->is_array());
  if (!answer.ok || !listed)
    return model::Errorf("cannot see the pods of the cluster %s: %s", Name, cut(answer.text, kCut));
  auto events = warnings(ctx);
  std::vector<Pod> rows;
  if (items != nullptr) {
    for (const auto& p : items->as_array()) {
      Pod row = state(p);
      if (auto it = events.find(row.Name); it != events.end()) row.Warnings = it->second;
      rows.push_back(std::move(row));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Pod& a, const Pod& b) {
    // The space sorts before letters, digits and the hyphen, so the pods of "web" stay ahead of
    // those of "web-admin".
    return a.Service + " " + a.Name < b.Service + " " + b.Name;
  });
  return rows;
}

}  // namespace morlisk::execx
