// The rollout watch: the Deployments and pods of a namespace as kubectl shows them, what is
// wrong with a pod, and the diagnosis of a Deployment that does not become ready.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace morlisk::execx {

struct containerState {
  bool waiting = false;  // the Waiting part is present
  std::string WaitingReason;
  std::string WaitingMessage;
  bool terminated = false;  // the Terminated part is present
  std::string TerminatedReason;
  int64_t ExitCode = 0;
};

struct containerStatus {
  int64_t RestartCount = 0;
  std::string ImageID;
  containerState State;
  containerState LastState;
};

struct condition {
  std::string Type;
  std::string Status;
  std::string Reason;
  std::string Message;
};

// One Deployment or Pod of a snapshot.
struct item {
  std::string Kind;
  struct {
    std::string Name;
    std::string CreationTimestamp;
    std::string DeletionTimestamp;
    int64_t Generation = 0;
    std::map<std::string, std::string> Labels;
  } Metadata;
  struct {
    int64_t ObservedGeneration = 0;
    int64_t Replicas = 0;
    int64_t UpdatedReplicas = 0;
    int64_t AvailableReplicas = 0;
    std::vector<condition> Conditions;
    std::vector<containerStatus> ContainerStatuses;
  } Status;
};

// What keeps a pod from running.
struct problem {
  std::string text;  // empty: nothing is wrong
  bool fatal = false;
  bool waiting = false;  // fails when it lasts beyond the waiting limit
  int64_t restarts = 0;  // counts toward a crash loop; 0 while the container runs
  // The deciding container's restart count whatever its state: the crash-loop baseline.
  int64_t observed = 0;
};

item itemOf(const json::Value& v);
// The items of kubectl's list answer; fails when it does not read.
base::Result<std::vector<item>> itemsOf(std::string_view json_text);
// The service's newest live pod, or an item with an empty Kind.
item podOf(const std::vector<item>& snapshot, const std::string& service);
bool ready(const item& deployment);
problem problemOf(const item& pod);
// The last `lines` lines of a log without stack-frame lines, at most 8000 bytes.
std::string endOf(std::string_view log, int lines);

}  // namespace morlisk::execx
