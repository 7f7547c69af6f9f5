/*
 * Decides what runs for a flow, in one pass of a Planner that Make creates and throws away. The
 * pass first settles which services are real, then adds a mock for each other service that those
 * require, and from both derives the entrypoint, infrastructure, topics, consumers and warnings.
 * The steps share real_, callers_ and the growing plan_, so each relies on the ones before it. An
 * error ends the pass at once, while a warning is added to the plan and the work goes on. The Plan
 * methods at the end only read the finished result.
 */
#include "plan/plan.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "infra/registry.h"
#include "model/errors.h"

namespace morlisk::plan {
namespace {

bool Contains(const Texts& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Keeps the order of first mention, which later decides the order of services and suggestions in
// the plan.
void AddOnce(Texts& list, const std::string& name) {
  if (!Contains(list, name)) list.push_back(name);
}

// The union of two lists, ascending, without repeats.
Texts Merged(const Texts& a, const Texts& b) {
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return Texts(all.begin(), all.end());
}

// The static empty string lets a manifest without an image return a reference too; callers test it
// with empty().
const std::string& Repository(const model::Service& manifest) {
  static const std::string none;
  return manifest.Image ? manifest.Image->Repository : none;
}

// The first positive partition count that a consumes entry gives the topic, looking at the
// services in name order; 1 when none does.
int64_t partitions(const model::LoadedWorkspace& ws, const std::string& topic) {
  for (const auto& [name, service] : ws.Services) {
    for (const model::Consumption& c : service->Manifest->Consumes) {
      if (c.Topic == topic && c.Partitions > 0) return c.Partitions;
    }
  }
  return 1;
}

// A published image needs a repository, as in reg.example/orders:2.3.1. A local build can do
// without: ledger, which has none, becomes morlisk.local/ledger:morlisk-dev. A local build of a
// service with a repository keeps that repository and changes only the tag.
base::Result<std::string> imageFor(const std::string& name, const model::Service& manifest,
                                   bool published, const std::string& tag,
                                   const std::string& local_tag) {
  std::string repository = Repository(manifest);
  if (!published) {
    if (repository.empty()) repository = std::string(kLocalImagePrefix) + "/" + name;
    return repository + ":" + local_tag;
  }
  if (repository.empty()) {
    return model::Errorf("%s: no image.repository; build it locally with --local %s", name, name);
  }
  return repository + ":" + tag;
}

// One run of Make: the inputs, the plan being built and what the steps hand to each other.
class Planner {
 public:
  Planner(const model::LoadedWorkspace& ws, const FlowNeeds& needs, const PlanChoices& choices)
      : ws_(ws), needs_(needs), choices_(choices) {}

  // The order of the steps matters. names() comes first because later steps look services up
  // without handling an unknown name. addReal() must precede addMocks(), which skips what is
  // already planned and so keeps real services in front. The steps after that need the full
  // service list. The plan is moved out at the end, so a Planner can run only once.
  base::Result<Plan> Run() {
    TRY(names());
    plan_.Flow = needs_.Flow;
    plan_.Origin = needs_.Origin;
    TRY(realServices());
    TRY(addReal());
    TRY(addMocks());
    cutPaths();
    expose();
    needInfra();
    consumers();
    kafkaMocks();
    for (const std::string& name : ws_.Names()) {
      if (!plan_.has(name)) plan_.Skipped.push_back(name);
    }
    return std::move(plan_);
  }

 private:
  // For names that have already been looked up, by names() or by addMocks(); the reference points
  // into the workspace.
  const model::Service& manifest(const std::string& name) const {
    return *ws_.MustService(name)->Manifest;
  }

  // Reports the first unknown name, going through participants, With, Mock and Local in that
  // order. Keys of Tags are checked later, in addReal().
  base::Result<void> names() const {
    Texts seen;
    for (const Texts* list :
         {&needs_.Participants, &choices_.With, &choices_.Mock, &choices_.Local}) {
      for (const std::string& name : *list) {
        // Only Local gives "all" a special meaning; in the other lists it is looked up like any
        // service name.
        if (list == &choices_.Local && name == "all") continue;
        if (Contains(seen, name)) continue;
        seen.push_back(name);
        TRY(ws_.Service(name));
      }
    }
    return base::Ok();
  }

  // Fills real_ with the participants, then the With names not yet among them. An External
  // participant is passed over quietly and may return as a mock if a real service requires it.
  // Mock wins over With, so a service named in both does not run for real.
  base::Result<void> realServices() {
    Texts candidates = needs_.Participants;
    for (const std::string& name : choices_.With) AddOnce(candidates, name);
    for (const std::string& name : candidates) {
      if (manifest(name).External()) {
        if (Contains(choices_.With, name)) {
          return model::Errorf("--with %s: it is External, it cannot run for real", name);
        }
        continue;
      }
      if (!Contains(choices_.Mock, name)) real_.push_back(name);
    }
    if (real_.empty()) return model::Errorf("nothing real left to run in flow '%s'", needs_.Flow);
    // The warning depends on the choice alone, so it appears even when nothing requires the
    // service and the plan leaves it out.
    for (const std::string& name : choices_.Mock) {
      if (Contains(needs_.Observed, name)) {
        plan_.Warnings.push_back(base::Format(
            "--mock %s: the scenarios check what %s calls or publishes; those checks will fail "
            "against a mock",
            name, name));
      }
    }
    return base::Ok();
  }

  base::Result<void> addReal() {
    bool all = Contains(choices_.Local, "all");
    // With "all", the other Local names are not checked against real_, so {"audit", "all"} passes
    // even if audit is not in the plan.
    Texts local = all ? real_ : choices_.Local;
    if (!all) {
      for (const std::string& name : local) {
        if (!Contains(real_, name)) {
          return model::Errorf(
              "--local %s: service is not real in this plan (add it with --with %s)", name, name);
        }
      }
    }
    // The map visits its keys in ascending order, so the same wrong key is named on every run.
    for (const auto& [name, tag] : choices_.Tags) {
      // A tag for a service outside the plan is accepted and has no effect; only a name missing
      // from the workspace is an error.
      auto service = ws_.Service(name);
      if (!service.ok()) return model::Errorf("--tag %s=...: %v", name, service.error());
    }
    std::string local_tag = choices_.LocalTag.empty() ? kLocalTag : choices_.LocalTag;
    for (const std::string& name : real_) {
      const model::Service& m = manifest(name);
      // NoDeploy turns a missing repository from an error in imageFor() into a local build.
      bool built = Contains(local, name) || (choices_.NoDeploy && Repository(m).empty());
      ASSIGN_OR_RETURN(std::string image, imageFor(name, m, !built, tagOf(name), local_tag));
      plan_.Services.push_back({name, built ? Mode::kLocal : Mode::kImage, std::move(image), {}});
    }
    return base::Ok();
  }

  // The most specific non-empty tag wins: the service's own, then the common one, then the
  // workspace's version for the service, then the workspace default. With Tag "pr-1" and Tags
  // {gateway: "g-7", warehouse: ""}, gateway gets g-7 and warehouse falls through to pr-1.
  std::string tagOf(const std::string& name) const {
    if (auto it = choices_.Tags.find(name); it != choices_.Tags.end() && !it->second.empty()) {
      return it->second;
    }
    if (!choices_.Tag.empty()) return choices_.Tag;
    const model::Workspace& w = *ws_.Workspace;
    if (auto it = w.Services.find(name); it != w.Services.end() && !it->second.Version.empty()) {
      return it->second.Version;
    }
    return w.Defaults.ImageTag;
  }

  // Only requirements of real services are followed, so a mock never pulls in further mocks. A
  // service forced into Mock that no real service requires therefore stays out of the plan.
  base::Result<void> addMocks() {
    Texts required;
    for (const std::string& name : real_) {
      for (const auto& [needed, requirement] : manifest(name).Requires.Services) {
        // Callers are recorded for real services as well as for mocks, since CalledBy and
        // cutPaths() need both.
        callers_[needed].push_back(name);
        AddOnce(required, needed);
      }
    }
    Texts unmockable;
    for (const std::string& name : required) {
      if (plan_.has(name)) continue;
      // Validation refuses unknown requirements; an unvalidated workspace gets the same words.
      ASSIGN_OR_RETURN(auto service, ws_.Service(name));
      const model::Service& m = *service->Manifest;
      // Services that cannot be mocked are collected rather than failing at the first, so that one
      // error names them all with their callers.
      if (!m.Mockable()) {
        unmockable.push_back(
            base::Format("%s (called by %s)", name, base::Join(callers_[name], ", ")));
        continue;
      }
      // WireMock wins when both kinds of mock are possible, and is also the fallback when there is
      // no OpenAPI document.
      Mode mode =
          !m.Mock.WireMock.empty() || m.OpenAPIPath().empty() ? Mode::kWireMock : Mode::kPrism;
      plan_.Services.push_back({name, mode, "", {}});
    }
    if (!unmockable.empty()) {
      return model::Errorf(
          "cannot mock: %s. Add mock.wiremock or provides.http.openapi to their morlisk.yaml, or "
          "run them for real with --with <svc>",
          base::Join(unmockable, "; "));
    }
    // This waits until the mocks are in the list, so that real services and mocks both get their
    // callers.
    for (plan::Service& s : plan_.Services) s.CalledBy = callers_[s.Name];
    return base::Ok();
  }

  // Warns about real services that only a mock would have called. If warehouse is added through
  // With while stock, its only caller, is a mock, then callers_ has no entry for warehouse and no
  // call will reach it. Mocks that the user asked for by name are left out.
  void cutPaths() {
    for (const plan::Service& mock : plan_.Services) {
      if (!IsMock(mock.Mode) || Contains(choices_.Mock, mock.Name)) continue;
      Texts cut;
      for (const auto& [needed, requirement] : manifest(mock.Name).Requires.Services) {
        if (needed != mock.Name && plan_.Real(needed) && callers_[needed].empty()) {
          cut.push_back(needed);
        }
      }
      if (cut.empty()) continue;
      plan_.Warnings.push_back(base::Format(
          "%s is a mock, so it never calls %s, and nothing else in the flow does. To run it for "
          "real, check its call in a scenario (Then [%s] [HTTP] ... inputs [%s]) or add --with %s",
          mock.Name, base::Join(cut, " or "), mock.Name, cut[0], mock.Name));
    }
  }

  // A mock can be the entrypoint too, because has() does not look at the mode. Without a target
  // the entrypoint stays empty and no warning is given.
  void expose() {
    if (needs_.Target.empty()) return;
    if (plan_.has(needs_.Target)) {
      plan_.Entrypoint = needs_.Target;
      return;
    }
    plan_.Warnings.push_back(base::Format(
        "entrypoint %s is not part of the plan; nothing is exposed on the host", needs_.Target));
  }

  // Mocks bring no infrastructure of their own. What the scenarios use is merged in, and indexing
  // the map creates entries that no real service needs: the mailer's mail-jobs and a scenario's
  // bounces become sqs [bounces, mail-jobs].
  void needInfra() {
    infra::ServiceList real;
    for (const std::string& name : real_) real.push_back(ws_.MustService(name));
    plan_.Infra = infra::Needed(real);
    for (const auto& [name, contents] : needs_.Uses) {
      plan_.Infra[name] = Merged(plan_.Infra[name], contents);
    }
  }

  Texts sent(const std::string& broker) const {
    auto it = needs_.Sent.find(broker);
    return it == needs_.Sent.end() ? Texts{} : it->second;
  }

  // Lists the consumers to wait for, creates their Kafka topics, and gives each real service at
  // most one warning about input that nothing supplies. Input counts as supplied if a scenario
  // sends it, a Kafka mock answers on it, or a real service publishes it.
  void consumers() {
    std::map<std::string, Texts> fed = {{"kafka", sent("kafka")}, {"sqs", sent("sqs")}};
    for (const std::string& topic : needs_.MockedTo) AddOnce(fed["kafka"], topic);
    for (const std::string& name : real_) {
      Texts missing;
      Texts suggestions;
      for (const model::Consumption& entry : manifest(name).Consumes) {
        model::Address from = entry.Address();
        if (from.Broker != "sqs") plan_.Consumers.push_back({name, from});
        if (from.Broker == "kafka") plan_.Topics[from.Name] = partitions(ws_, from.Name);
        if (from.Broker == "rabbitmq") continue;
        // A topic declared by the workspace still gets its consumer and partitions above, but is
        // exempt from the warning.
        if (from.Broker == "kafka" && ws_.Workspace->Topics.count(from.Name) > 0) continue;
        Texts publishers;
        for (const auto& [other, service] : ws_.Services) {
          if (!service->Manifest->Publishes(from).empty()) publishers.push_back(other);
        }
        // Publishers come from the whole catalog, but only real ones count. When stock is a mock,
        // stock.changed is reported as missing and stock is suggested for --with.
        bool published = std::any_of(publishers.begin(), publishers.end(),
                                     [&](const std::string& p) { return plan_.Real(p); });
        if (published || Contains(fed[from.Broker], from.Name)) continue;
        missing.push_back(from.Name);
        for (const std::string& p : publishers) AddOnce(suggestions, p);
      }
      if (missing.empty()) continue;
      std::string warning = base::Format("%s consumes (%s), but nothing in this flow publishes it",
                                         name, base::Join(missing, "), ("));
      if (!suggestions.empty()) {
        warning += base::Format(
            "; if a scenario depends on it, add --with %s or check what it publishes in a Then",
            base::Join(suggestions, ","));
      }
      plan_.Warnings.push_back(std::move(warning));
    }
  }

  // Creates the topics on both sides of a Kafka mock, whether or not a real service consumes them.
  // Only the answer topics in MockedTo are then compared with what real services publish, as there
  // a scenario could receive two answers.
  void kafkaMocks() {
    for (const Texts* topics : {&needs_.MockedOn, &needs_.MockedTo}) {
      for (const std::string& topic : *topics) plan_.Topics[topic] = partitions(ws_, topic);
    }
    for (const std::string& name : real_) {
      for (const std::string& topic : needs_.MockedTo) {
        if (manifest(name).Publishes({"kafka", topic}).empty()) continue;
        plan_.Warnings.push_back(base::Format(
            "a Mock answers on (%s), but %s also runs for real and publishes it: both may answer. "
            "Put the scenarios that mock it in another @flow, and run them apart",
            topic, name));
      }
    }
  }

  const model::LoadedWorkspace& ws_;
  const FlowNeeds& needs_;
  const PlanChoices& choices_;
  Plan plan_;
  // The names that run for real, in plan order.
  Texts real_;
  // Required service to the real services that require it, in plan order.
  std::map<std::string, Texts> callers_;
};

}  // namespace

std::string String(Mode mode) {
  switch (mode) {
    case Mode::kLocal:
      return "real - build local";
    case Mode::kImage:
      return "real - image";
    case Mode::kWireMock:
      return "mock - WireMock";
    case Mode::kPrism:
      return "mock - Prism (OpenAPI)";
  }
  // Reached only by a number outside the enum: 7 gives "Mode(7)".
  return base::Format("Mode(%d)", static_cast<int>(mode));
}

bool IsMock(Mode mode) { return mode == Mode::kWireMock || mode == Mode::kPrism; }

// The pointer leads into Services and is valid only until that vector changes.
const plan::Service* Plan::Find(const std::string& name) const {
  for (const plan::Service& s : Services) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

bool Plan::Real(const std::string& name) const {
  const plan::Service* s = Find(name);
  return s != nullptr && !IsMock(s->Mode);
}

// The workspace must hold every planned service, so pass the one the plan was made from. An
// infrastructure name outside the plan gets empty contents, but still all services and topics.
infra::Flow Plan::ForInfra(const model::LoadedWorkspace& ws, const std::string& name) const {
  infra::Flow flow;
  if (auto it = Infra.find(name); it != Infra.end()) flow.Contents = it->second;
  for (const plan::Service& s : Services) {
    std::shared_ptr<const model::LoadedService> loaded = ws.MustService(s.Name);
    // The copy for Real has to come before the move below, which empties the pointer.
    if (!IsMock(s.Mode)) flow.Real.push_back(loaded);
    flow.Services.push_back(std::move(loaded));
  }
  flow.Topics = Topics;
  return flow;
}

base::Result<Plan> Make(const model::LoadedWorkspace& ws, const FlowNeeds& needs,
                        const PlanChoices& choices) {
  return Planner(ws, needs, choices).Run();
}

}  // namespace morlisk::plan
