// Service logs and image digests of a flow's namespace.
#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "execx/cluster.h"
#include "execx/tool.h"
#include "k8s/objects.h"
#include "model/errors.h"

namespace morlisk::execx {
namespace {

constexpr size_t kSinceLimit = 60000;

}  // namespace

std::string Cluster::ServiceLog(const base::Context& ctx, const std::string& service,
                                int lines) const {
  auto snapshot = rolloutItems(ctx);
  if (!snapshot.ok()) return "";
  item pod = podOf(*snapshot, service);
  if (pod.Kind.empty()) return "";
  return log(ctx, lines, pod);
}

std::string Cluster::LogSince(const base::Context& ctx, const std::string& service,
                              const base::Time& since) const {
  auto snapshot = rolloutItems(ctx);
  if (!snapshot.ok()) return "";
  item pod = podOf(*snapshot, service);
  if (pod.Kind.empty()) return "";
  constexpr int64_t kSecond = 1000000000;
  int64_t nanos = since.unix_nanos - kSecond;
  int64_t whole = nanos / kSecond - (nanos % kSecond < 0 ? 1 : 0);
  base::Time from = base::FromUnixNanos(whole * kSecond);
  from.offset_seconds = 0;
  std::string text = logs(ctx, {"logs", pod.Metadata.Name, "--timestamps",
                                "--since-time=" + base::FormatRfc3339(from)});
  return cutStart(text, kSinceLimit);
}

base::Result<std::map<std::string, std::string>> Cluster::Digests(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(std::vector<item> snapshot, rolloutItems(ctx));
  std::map<std::string, std::string> digests;
  for (const item& it : snapshot) {
    if (it.Kind != "Pod") continue;
    auto label = it.Metadata.Labels.find(k8s::kNameLabel);
    if (label == it.Metadata.Labels.end()) continue;
    item pod = podOf(snapshot, label->second);
    if (pod.Status.ContainerStatuses.empty()) continue;
    const std::string& id = pod.Status.ContainerStatuses[0].ImageID;
    size_t at = id.find("sha256:");
    if (at != std::string::npos) digests[label->second] = id.substr(at);
  }
  return digests;
}

WithError<int> Cluster::SaveLogs(
    const base::Context& ctx, const std::vector<std::string>& services, const std::string& folder,
    const std::function<std::string(const std::string&)>& redact) const {
  WithError<int> written;
  if (auto removed = base::RemoveAll(folder); !removed.ok()) return {0, removed.error()};
  if (auto made = base::MakeDirs(folder, 0755); !made.ok()) return {0, made.error()};
  for (const auto& service : services) {
    std::string current = logs(ctx, {"logs", "deployment/" + service});
    std::string previous = logs(ctx, {"logs", "deployment/" + service, "--previous"});
    std::string text =
        previous.empty() ? current : previous + "\n--- it started again here ---\n" + current;
    if (text.empty()) continue;
    // Secret values never reach the disk: the caller's redaction hides them first.
    auto wrote =
        base::WriteFile(base::JoinPath(folder, service + ".log"), redact(text) + "\n", 0644);
    if (!wrote.ok()) {
      written.error = wrote.error();
      return written;
    }
    ++written.value;
  }
  return written;
}

}  // namespace morlisk::execx
