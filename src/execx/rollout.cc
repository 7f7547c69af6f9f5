/*
 * Polls kubectl until the named Deployments are ready or one of them is judged to have failed.
 * Each poll takes one snapshot, reads it into items, strikes ready Deployments off the pending
 * list and asks problemOf about the newest live pod of each one left. A fatal problem, a crash
 * loop, a wait beyond its limit or a timeout ends in notReady, which adds the end of the log or
 * the events to the message. The pending names, the time of the last progress, the starts of waits
 * and the restart baselines live in WaitRollouts and carry over from poll to poll.
 */
#include "execx/rollout.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/text.h"
#include "execx/cluster.h"
#include "execx/kubejson.h"
#include "execx/timing.h"
#include "execx/tool.h"
#include "k8s/objects.h"
#include "model/errors.h"

namespace morlisk::execx {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int kTailLines = 40;
// These limits count bytes. Logs and events lose their beginning when they are too long, because
// the newest lines come last; a failed snapshot's text keeps its beginning.
constexpr size_t kLogLimit = 8000;
constexpr size_t kEventsLimit = 2000;
constexpr size_t kSnapshotCut = 500;

// A running container has neither part, so both flags stay false, and the rest of the code
// recognizes it by that. An absent state gives the same result.
containerState stateOf(const json::Value* v) {
  containerState s;
  if (const json::Value* w = field(v, "waiting")) {
    s.waiting = true;
    s.WaitingReason = textOf(field(w, "reason"));
    s.WaitingMessage = textOf(field(w, "message"));
  }
  if (const json::Value* t = field(v, "terminated")) {
    s.terminated = true;
    s.TerminatedReason = textOf(field(t, "reason"));
    s.ExitCode = intOf(field(t, "exitCode"));
  }
  return s;
}

// A missing list or a value of another type counts as an empty list.
template <class F>
void eachOf(const json::Value* list, F f) {
  if (list == nullptr || !list->is_array()) return;
  for (const auto& v : list->as_array()) f(v);
}

SteadyTime now() {
  const Timing t = CurrentTiming();
  return t.now ? t.now() : std::chrono::steady_clock::now();
}

// Returns false when the context ended during the pause, which WaitRollouts turns into the
// context's error.
bool pause(const base::Context& ctx, base::Duration d) {
  const Timing t = CurrentTiming();
  return t.sleep ? t.sleep(ctx, d) : ctx.Sleep(d);
}

// A name whose Deployment is not in the snapshot has no role and so counts as a service.
bool isInfra(const std::map<std::string, std::string>& roles, const std::string& name) {
  auto it = roles.find(name);
  return it != roles.end() && it->second == "infra";
}

// The waiting reasons that decide a pod's problem on their own.
struct waitingRow {
  const char* reason;
  bool fatal;  // otherwise waiting
};
// Reasons not listed, such as CrashLoopBackOff and ContainerCreating, decide nothing here:
// problemOf then goes by the exit and the restart count. Pull failures are not fatal because
// Kubernetes retries the pull.
constexpr waitingRow kWaitingRows[] = {
    {"ErrImagePull", false},
    {"ImagePullBackOff", false},
    {"InvalidImageName", true},
    {"ErrImageNeverPull", true},
    {"RunContainerError", true},
    {"CreateContainerError", true},
    {"CreateContainerConfigError", true},
};

}  // namespace

// Missing fields become empty or zero instead of errors, so an object without a status simply
// reads as not ready.
item itemOf(const json::Value& v) {
  item it;
  it.Kind = textOf(field(&v, "kind"));
  const json::Value* m = field(&v, "metadata");
  it.Metadata.Name = textOf(field(m, "name"));
  it.Metadata.CreationTimestamp = textOf(field(m, "creationTimestamp"));
  it.Metadata.DeletionTimestamp = textOf(field(m, "deletionTimestamp"));
  it.Metadata.Generation = intOf(field(m, "generation"));
  if (const json::Value* labels = field(m, "labels"); labels != nullptr && labels->is_object())
    for (const auto& [k, l] : labels->as_object())
      if (l.is_string()) it.Metadata.Labels[k] = l.as_string();
  const json::Value* s = field(&v, "status");
  it.Status.ObservedGeneration = intOf(field(s, "observedGeneration"));
  it.Status.Replicas = intOf(field(s, "replicas"));
  it.Status.UpdatedReplicas = intOf(field(s, "updatedReplicas"));
  it.Status.AvailableReplicas = intOf(field(s, "availableReplicas"));
  eachOf(field(s, "conditions"), [&](const json::Value& c) {
    it.Status.Conditions.push_back({textOf(field(&c, "type")), textOf(field(&c, "status")),
                                    textOf(field(&c, "reason")), textOf(field(&c, "message"))});
  });
  eachOf(field(s, "containerStatuses"), [&](const json::Value& c) {
    containerStatus cs;
    cs.RestartCount = intOf(field(&c, "restartCount"));
    cs.ImageID = textOf(field(&c, "imageID"));
    cs.State = stateOf(field(&c, "state"));
    cs.LastState = stateOf(field(&c, "lastState"));
    it.Status.ContainerStatuses.push_back(std::move(cs));
  });
  return it;
}

base::Result<std::vector<item>> itemsOf(std::string_view json_text) {
  auto v = json::Parse(json_text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return base::Error("not a list");
  const json::Value* items = field(&*v, "items");
  // An absent items member is an empty list, but one of another type is an error.
  if (items != nullptr && !items->is_array()) return base::Error("items is not a list");
  std::vector<item> out;
  eachOf(items, [&](const json::Value& i) { out.push_back(itemOf(i)); });
  return out;
}

item podOf(const std::vector<item>& snapshot, const std::string& service) {
  const item* best = nullptr;
  for (const item& it : snapshot) {
    // A pod with a deletion timestamp is on its way out, and its state says nothing about the
    // current rollout.
    if (it.Kind != "Pod" || !it.Metadata.DeletionTimestamp.empty()) continue;
    auto label = it.Metadata.Labels.find(k8s::kNameLabel);
    if (label == it.Metadata.Labels.end() || label->second != service) continue;
    // Kubernetes writes these timestamps in UTC with a fixed width, so comparing the strings
    // compares the times. With `>=` the later entry wins between pods created in the same second.
    if (best == nullptr || it.Metadata.CreationTimestamp >= best->Metadata.CreationTimestamp)
      best = &it;
  }
  return best != nullptr ? *best : item{};
}

bool ready(const item& d) {
  const auto& s = d.Status;
  // An observed generation behind the current one means that the counts still describe the old
  // spec. The counts must then all agree: 2 replicas with 1 updated means an old pod still exists.
  // Requiring more than 0 keeps a Deployment without pods from passing.
  return s.ObservedGeneration >= d.Metadata.Generation && s.UpdatedReplicas > 0 &&
         s.UpdatedReplicas == s.Replicas && s.UpdatedReplicas == s.AvailableReplicas;
}

problem problemOf(const item& pod) {
  for (const condition& c : pod.Status.Conditions) {
    // Checked before the containers, since a pod that has no node has not started any. The braces
    // here and below follow the field order of problem: text, fatal, waiting, restarts, observed.
    if (c.Type == "PodScheduled" && c.Status == "False")
      return {"there is no room for it in the cluster: " + c.Message, false, true, 0, 0};
  }
  for (const containerStatus& cs : pod.Status.ContainerStatuses) {
    std::string text;
    // The current state comes first, so a container that has ended now with code 3 and earlier
    // with code 4 reports 3.
    for (const containerState* st : {&cs.State, &cs.LastState}) {
      if (!st->terminated) continue;
      text = st->TerminatedReason == "OOMKilled"
                 ? "it used more memory than its limit (resources.memory)"
                 : base::Format("it ended with exit code %d", st->ExitCode);
      break;
    }
    if (cs.RestartCount > 0)
      text += base::Format(" and was started again %d time(s)", cs.RestartCount);
    if (cs.State.waiting) {
      for (const waitingRow& row : kWaitingRows) {
        if (cs.State.WaitingReason != row.reason) continue;
        if (row.fatal)
          return {cs.State.WaitingReason + ": " + cs.State.WaitingMessage, true, false, 0,
                  cs.RestartCount};
        return {"its image cannot be pulled: " + cs.State.WaitingMessage, false, true, 0,
                cs.RestartCount};
      }
    }
    if (!text.empty()) {
      // Restarts count only while the container is down. One that runs again after 2 restarts
      // gives restarts 0 and observed 2, so it is not taken for a crash loop, yet its text remains
      // for a timeout message.
      bool down = cs.State.waiting || cs.State.terminated;
      return {text, false, false, down ? cs.RestartCount : 0, cs.RestartCount};
    }
  }
  return {};
}

std::string endOf(std::string_view log, int lines) {
  std::vector<std::string> kept;
  for (const auto& line : base::Split(base::ReplaceAll(log, "\r\n", "\n"), "\n"))
    if (!re2::RE2::PartialMatch(line, stackFramePattern())) kept.push_back(line);
  // The test comes before the subtraction because the sizes are unsigned: 2 lines minus 40 would
  // wrap around to a huge index. Stack frames are already gone, so they do not use up the line
  // count.
  size_t from = kept.size() > static_cast<size_t>(lines) ? kept.size() - lines : 0;
  std::vector<std::string> tail(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
  return cutStart(base::Join(tail, "\n"), kLogLimit);
}

base::Result<std::vector<item>> Cluster::rolloutItems(const base::Context& ctx) const {
  // Both kinds come from one call, so a poll judges Deployments and pods from the same answer.
  Captured answer = kubectl(ctx, {"get", "deployments,pods", "-o", "json"});
  base::Result<std::vector<item>> items = base::Error("");
  if (answer.ok) items = itemsOf(answer.text);
  // The message quotes kubectl's text in both cases: its failure, or the output that did not
  // parse.
  if (!answer.ok || !items.ok())
    return model::Errorf("cannot see the state of the cluster %s: %s", Name,
                         cut(answer.text, kSnapshotCut));
  return items;
}

std::string Cluster::logs(const base::Context& ctx, const std::vector<std::string>& args) const {
  Captured answer = kubectl(ctx, args);
  // kubectl can print this sentence as if it were the log and still succeed. An empty result sends
  // the caller on to its next source.
  if (!answer.ok || answer.text.rfind("unable to retrieve container logs", 0) == 0) return "";
  return answer.text;
}

std::string Cluster::log(const base::Context& ctx, int lines, const item& pod) const {
  // Fetches far more lines than are shown, because endOf drops stack frames before it counts.
  std::vector<std::string> base_args = {"logs", pod.Metadata.Name, "--tail=400"};
  std::string text;
  for (const containerStatus& cs : pod.Status.ContainerStatuses) {
    // When a restarted container runs again, its current log starts after the crash, and the cause
    // is in the previous run. For a container that is down, the plain call already shows the run
    // that ended.
    if (cs.RestartCount <= 0 || cs.State.waiting || cs.State.terminated) continue;
    std::vector<std::string> previous = base_args;
    previous.push_back("--previous");
    text = logs(ctx, previous);
    if (!text.empty()) break;
  }
  if (text.empty()) text = logs(ctx, base_args);
  return endOf(text, lines);
}

std::string Cluster::events(const base::Context& ctx, const std::string& pod) const {
  Captured answer =
      kubectl(ctx, {"get", "events", "--field-selector", "type=Warning,involvedObject.name=" + pod,
                    "-o", R"(jsonpath={range .items[*]}{.reason}{": "}{.message}{"\n"}{end})"});
  if (!answer.ok) return "";
  return cutStart(answer.text, kEventsLimit);
}

base::Error Cluster::notReady(const base::Context& ctx, const std::string& name, const item& pod,
                              const std::string& problem_text, const std::string& suffix) const {
  // Without a pod there is no log and there are no events to ask for. An item with an empty Kind
  // is how podOf says so.
  if (pod.Kind.empty()) return model::Errorf("%s is not ready%s: it has no pod", name, suffix);
  std::string headline = base::Format(
      "%s is not ready%s: %s", name, suffix,
      problem_text.empty() ? "it runs, but its health check does not pass" : problem_text);
  std::string tail = log(ctx, kTailLines, pod);
  if (!tail.empty()) return model::Errorf("%s\n--- end of its log ---\n%s", headline, tail);
  std::string warnings = events(ctx, pod.Metadata.Name);
  if (!warnings.empty()) return model::Errorf("%s\n--- events ---\n%s", headline, warnings);
  return model::Errorf("%s (its log is empty)", headline);
}

base::Result<void> Cluster::WaitRollouts(const base::Context& ctx,
                                         const std::vector<std::string>& names,
                                         base::Duration timeout) const {
  const Timing timing = CurrentTiming();
  const SteadyTime start = now();
  // The timeout runs from the last Deployment that became ready, not from the start: with 300 s
  // and one ready at 200 s, the others have until 500 s.
  SteadyTime progress = start;
  std::vector<std::string> pending = names;
  std::map<std::string, SteadyTime> first_waiting;
  std::map<std::string, int64_t> baseline;
  for (;;) {
    ASSIGN_OR_RETURN(std::vector<item> snapshot, rolloutItems(ctx));
    std::map<std::string, std::string> roles;
    for (const item& it : snapshot) {
      if (it.Kind != "Deployment") continue;
      auto role = it.Metadata.Labels.find(k8s::kRoleLabel);
      roles[it.Metadata.Name] = role != it.Metadata.Labels.end() ? role->second : "";
      if (!ready(it)) continue;
      // Removes every copy of the name, so one given twice is reported once. Deployments that
      // nobody asked for are not found and are skipped.
      auto gone = std::remove(pending.begin(), pending.end(), it.Metadata.Name);
      if (gone == pending.end()) continue;
      pending.erase(gone, pending.end());
      progress = now();
      double secs = std::chrono::duration<double>(progress - start).count();
      say(Out, "%s is ready (%.0fs)", it.Metadata.Name, secs);
    }
    if (pending.empty()) return base::Ok();

    bool infra_pending = std::any_of(pending.begin(), pending.end(),
                                     [&](const std::string& n) { return isInfra(roles, n); });
    SteadyTime at = now();
    base::Duration idle = at - progress;
    for (const std::string& name : pending) {
      item pod = podOf(snapshot, name);
      problem p = pod.Kind.empty() ? problem{} : problemOf(pod);
      if (p.waiting) {
        // Keeps the first time of an unbroken wait. One poll without the problem erases it, and
        // the limit starts over.
        first_waiting.try_emplace(name, at);
      } else {
        first_waiting.erase(name);
      }
      // A service may crash merely because its infrastructure is not up yet, so its restarts count
      // from the first poll at which none is pending. The baseline is set once and uses observed,
      // which is right even if the container happens to run at that poll.
      if (!baseline.count(name) && !infra_pending) baseline[name] = p.observed;
      // Infrastructure fails at 3 restarts. A service also needs 2 beyond its baseline: with a
      // baseline of 3, a count of 4 is tolerated and 5 fails.
      bool crash_loop =
          p.restarts >= 3 && (isInfra(roles, name) || (!infra_pending && baseline.count(name) &&
                                                       p.restarts - baseline[name] >= 2));
      bool waited_too_long =
          p.waiting && first_waiting.count(name) && at - first_waiting[name] > timing.waiting_limit;
      if (p.fatal || crash_loop || waited_too_long) return notReady(ctx, name, pod, p.text, "");
    }

    if (idle > timeout) {
      // Names infrastructure first, as services may be waiting for it. Within each group the
      // caller's order stays: orders, cache, db becomes cache, db, orders when the last two are
      // infrastructure.
      std::vector<std::string> order;
      for (const auto& n : pending)
        if (isInfra(roles, n)) order.push_back(n);
      for (const auto& n : pending)
        if (!isInfra(roles, n)) order.push_back(n);
      const std::string& first = order.front();
      std::string suffix = " after " + base::FormatDuration(timeout);
      if (order.size() > 1)
        suffix += "; also not ready: " +
                  base::Join(std::vector<std::string>(order.begin() + 1, order.end()), ", ");
      item pod = podOf(snapshot, first);
      problem p = pod.Kind.empty() ? problem{} : problemOf(pod);
      return notReady(ctx, first, pod, p.text, suffix);
    }
    if (!pause(ctx, timing.rollout_poll)) return *ctx.Err();
  }
}

}  // namespace morlisk::execx
