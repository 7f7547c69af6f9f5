// The service planner: for what one flow's scenarios touch and the user's choices, which
// services run for real (and from which image), which are mocked and how, which infrastructure
// and Kafka topics the environment holds, which consumers must be ready, and the warnings about
// plans that are likely to make scenarios fail. A plan is made once and then only read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "infra/capability.h"
#include "model/workspace.h"

namespace morlisk::plan {

using Texts = std::vector<std::string>;

// The prefix of the images that this machine builds and the cluster never pulls: ".local" is
// never a registry that resolves, so a missing local image cannot be replaced by a stranger's.
inline constexpr char kLocalImagePrefix[] = "morlisk.local";
// The tag of locally built images when the caller names none.
inline constexpr char kLocalTag[] = "morlisk-dev";

// How a planned service runs.
enum class Mode : int {
  kLocal = 0,     // real, from an image built on this machine
  kImage = 1,     // real, from a published image
  kWireMock = 2,  // replaced by a WireMock mock
  kPrism = 3,     // replaced by a Prism mock served from the OpenAPI contract
};

// "real - build local", "real - image", "mock - WireMock", "mock - Prism (OpenAPI)".
std::string String(Mode mode);
bool IsMock(Mode mode);

struct Service {
  std::string Name;
  plan::Mode Mode = Mode::kLocal;
  // repository:tag; empty for mocks.
  std::string Image;
  // The real services that require this one, in plan order.
  Texts CalledBy;
};

// A real service that reads from Kafka or RabbitMQ; the engine waits for it before scenarios.
struct Consumer {
  std::string Service;
  model::Address From;
};

// What one flow's scenarios touch; every list in order of first mention, without repeats.
struct FlowNeeds {
  std::string Flow;
  std::string Origin;
  // The candidates to run for real.
  Texts Participants;
  // Infrastructure the scenarios use directly, to contents.
  std::map<std::string, Texts> Uses;
  // "kafka" topics and "sqs" queues that the scenarios send to.
  std::map<std::string, Texts> Sent;
  Texts MockedOn;
  Texts MockedTo;
  // The service of the first HTTP trigger; empty when there is none.
  std::string Target;
  // Services whose own calls, messages, objects or metrics the scenarios check, or restart.
  Texts Observed;
};

// The user's choices for planning, passed by value.
struct PlanChoices {
  // "all" stands for every real service.
  Texts Local;
  Texts With;
  Texts Mock;
  std::string Tag;
  // Empty: kLocalTag.
  std::string LocalTag;
  std::map<std::string, std::string> Tags;
  // The plan is not deployed: a real service without a repository is built locally.
  bool NoDeploy = false;
};

struct Plan {
  std::string Flow;
  std::string Origin;
  // The service of the first HTTP trigger when the plan holds it; empty otherwise.
  std::string Entrypoint;
  // Real services first, in the order they became candidates; then the mocks.
  std::vector<plan::Service> Services;
  // Catalog keys not in Services, ascending.
  Texts Skipped;
  // Infrastructure name to its contents, each list ascending without repeats.
  std::map<std::string, Texts> Infra;
  // Kafka topic to its number of partitions.
  std::map<std::string, int64_t> Topics;
  std::vector<Consumer> Consumers;
  Texts Warnings;

  // What one infrastructure entry sees of the plan: its contents and the planned services;
  // schemas, secrets and the log are left for the engine.
  infra::Flow ForInfra(const model::LoadedWorkspace& ws, const std::string& name) const;
  // Whether the plan runs the service for real.
  bool Real(const std::string& name) const;
  // The planned service of that name, or nullptr.
  const plan::Service* Find(const std::string& name) const;
  bool has(const std::string& name) const { return Find(name) != nullptr; }
};

// Makes the plan of a flow; the first problem fails it with one sentence.
base::Result<Plan> Make(const model::LoadedWorkspace& ws, const FlowNeeds& needs,
                        const PlanChoices& choices);

}  // namespace morlisk::plan
