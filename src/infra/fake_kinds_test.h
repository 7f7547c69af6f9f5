// Stand-in kinds for the catalogue's tests: each answers exactly the optional interfaces it
// derives from, under the ten built-in names, so that the catalogue's queries can be tested
// apart from the real kinds.
#pragma once

// Records are written with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infra/registry.h"
#include "k8s/objects.h"
#include "model/workspace.h"

namespace morlisk::infra::testing {

// Plain data that sets what one fake answers, so a single template can serve for all the kinds.
// Copies share check_all_calls through its pointer: a test holding one copy sees what another
// recorded, and a const method can still add to the list.
struct Behaviour {
  std::string name;
  std::string variant_of;  // for a variant: tells it apart in tests
  std::string language;
  // May be left empty; the fake then answers with no contents.
  std::function<Texts(const ServiceList&)> contents;
  Texts check_messages;
  std::string content_name;
  // Every list that CheckAll was given.
  std::shared_ptr<std::vector<Texts>> check_all_calls = std::make_shared<std::vector<Texts>>();
};

// The base is virtual because a fake can also get Capability through an interface such as
// Database. It then holds a single Capability, and converting to it stays unambiguous.
class fakeBase : public virtual Capability {
 public:
  explicit fakeBase(Behaviour b) : b_(std::move(b)) {}
  std::string Name() const override { return b_.name; }
  Texts OutputNames() const override { return {"host"}; }
  StringMap Outputs(const std::string& service, const std::string& database) const override {
    // Echoes both arguments, so a test can see what was passed on: orders and shop give
    // "orders/shop".
    return {{"host", b_.name}, {"for", service + "/" + database}};
  }
  std::vector<json::Value> Resources(const Texts&) const override {
    return {k8s::Service(b_.name, "infra", b_.name, 1, 1, 0)};
  }
  const Behaviour& behaviour() const { return b_; }

 protected:
  Behaviour b_;
};

// Declares every optional operation; each overrides the interface of that name when the fake
// derives from it.
template <class... Interfaces>
class fake final : public fakeBase, public Interfaces... {
 public:
  explicit fake(Behaviour b) : fakeBase(std::move(b)) {}
  // No method here says override, because whether it overrides anything depends on Interfaces. One
  // without its interface is an ordinary member that cannot be reached through Capability.
  StringMap AgentEnv(const Flow&) const { return {{"KIND", b_.name}}; }
  Texts CheckAll(const ServiceList& services) const {
    Texts names;
    for (const auto& s : services) names.push_back(s->Name);
    // Keeps the names of each call in the order given, which shows how often CheckAll was asked
    // and for which services. The entries must not be null.
    b_.check_all_calls->push_back(names);
    return {b_.name + " agreement"};
  }
  Texts Check(const model::LoadedService& svc, const model::InfraRequirement&) const {
    Texts out;
    // The message "s3 checked" for the service orders becomes "s3 checked orders". With no
    // messages set, each service passes.
    for (const std::string& m : b_.check_messages) out.push_back(m + " " + svc.Name);
    return out;
  }
  Texts Contents(const ServiceList& services) const {
    return b_.contents ? b_.contents(services) : Texts{};
  }
  infra::Language Language() const { return b_.language; }
  std::string URL(const std::string& service, const std::string& database) const {
    return b_.name + "://" + DatabaseName(service, database);
  }
  infra::Front Front() const { return {b_.name, 1, 0, b_.name}; }
  base::Result<void> Prepare(Agent&, const Flow&) const { return base::Ok(); }
  base::Result<void> Reset(const Flow&, agentapi::ResetRequest&) const { return base::Ok(); }
  std::string ContentName() const { return b_.content_name; }
};

// The interfaces become part of the object's type, so a dynamic_cast from the returned Capability
// finds those and no other optional ones.
template <class... I>
std::shared_ptr<const Capability> make(Behaviour b) {
  return std::make_shared<fake<I...>>(std::move(b));
}

// Keeps the order of services and their consumptions, and any duplicates. Each service needs a
// manifest; consumptions without a RabbitMQ queue are passed over.
inline Texts queuesOf(const ServiceList& services) {
  Texts out;
  for (const auto& s : services) {
    for (const auto& c : s->Manifest->Consumes) {
      if (!c.RabbitMQ.empty()) out.push_back(c.RabbitMQ);
    }
  }
  return out;
}

// Like queuesOf, keeps order and duplicates; a service without an s3 requirement adds nothing.
inline Texts bucketsOf(const ServiceList& services) {
  Texts out;
  for (const auto& s : services) {
    auto it = s->Manifest->Requires.Infra.find("s3");
    if (it == s->Manifest->Requires.Infra.end()) continue;
    for (const auto& b : it->second.Buckets) out.push_back(b);
  }
  return out;
}

// The ten built-in names with the interfaces of the catalogue's answer matrix.
inline Kinds fakeKinds() {
  auto db = [](const std::string& name, const std::string& lang) {
    Behaviour b{name};
    b.language = lang;
    // The name is captured by value because this function lives on in the Behaviour after db has
    // returned.
    b.contents = [name](const ServiceList& s) { return databasesOf(name, s); };
    return b;
  };
  Behaviour crate = db("cratedb", kCrate);
  crate.check_messages = {"cratedb checked"};
  Behaviour rabbit{"rabbitmq"};
  rabbit.contents = queuesOf;
  rabbit.content_name = "queues";
  rabbit.check_messages = {"rabbitmq checked"};
  Behaviour sqs{"sqs"};
  // sqs is a Container below but has no contents function, so it answers an empty list while still
  // naming its content.
  sqs.content_name = "queues";
  Behaviour s3{"s3"};
  s3.contents = bucketsOf;
  s3.content_name = "buckets";
  s3.check_messages = {"s3 checked"};
  Behaviour consul{"consul"};
  consul.check_messages = {"consul checked"};
  // Has the same Name() as the other kafka fake; only variant_of tells the two apart.
  Behaviour apache{"kafka", "apacheKafka"};
  Behaviour mariadb = db("mysql", kSQL);
  mariadb.variant_of = "mariadb";

  // Each name maps to a kind and its variant, with nullptr where there is none; only mysql and
  // kafka have one. Each call of fakeKinds builds new fakes with call lists of their own, so tests
  // do not see each other's records.
  return Kinds{
      {"postgres", {make<Database, Container, Resetter>(db("postgres", kSQL)), nullptr}},
      {"mysql",
       {make<Database, Container, Resetter>(db("mysql", kSQL)),
        make<Database, Container, Resetter>(mariadb)}},
      {"mongodb", {make<Database, Container, Resetter>(db("mongodb", kMongo)), nullptr}},
      {"cratedb", {make<Database, Container, Checker, Preparer, Resetter>(crate), nullptr}},
      {"kafka",
       {make<Preparer, Resetter, AgentUser>(Behaviour{"kafka"}),
        make<Preparer, Resetter, AgentUser>(apache)}},
      {"rabbitmq",
       {make<Container, Checker, Preparer, Resetter, AgentUser, ContentNamer>(rabbit), nullptr}},
      {"sqs",
       {make<Container, Preparer, Resetter, AgentUser, Fronted, ContentNamer>(sqs), nullptr}},
      {"s3", {make<Container, Checker, Preparer, Resetter, AgentUser, ContentNamer>(s3), nullptr}},
      {"redis", {make<Resetter>(Behaviour{"redis"}), nullptr}},
      {"consul",
       {make<Checker, AllChecker, Preparer, Resetter, AgentUser, Fronted>(consul), nullptr}},
  };
}

// Works only for the fakes: the reference cast throws std::bad_cast for another kind. The result
// refers into the kind and must not outlive it.
inline const Behaviour& behaviourOf(const std::shared_ptr<const Capability>& kind) {
  return dynamic_cast<const fakeBase&>(*kind).behaviour();
}

// A loaded service built in memory.
inline std::shared_ptr<const model::LoadedService> service(
    const std::string& name, std::map<std::string, model::InfraRequirement> infra = {},
    std::vector<model::Consumption> consumes = {}) {
  auto manifest = std::make_shared<model::Service>();
  manifest->Requires.Infra = std::move(infra);
  manifest->Consumes = std::move(consumes);
  auto svc = std::make_shared<model::LoadedService>();
  svc->Name = name;
  // Just a path, with nothing created on disk, so the service suits tests that open none of its
  // files.
  svc->Dir = "/ws/" + name;
  svc->Manifest = manifest;
  return svc;
}

inline model::LoadedWorkspace workspace(std::map<std::string, model::InfraSpec> infra,
                                        const ServiceList& services = {}) {
  auto ws = std::make_shared<model::Workspace>();
  ws->Infra = std::move(infra);
  model::LoadedWorkspace loaded;
  loaded.File = "/ws/morlisk-workspace.yaml";
  loaded.Workspace = ws;
  // Keyed by name, so a later service replaces an earlier one of the same name. The entries must
  // not be null.
  for (const auto& s : services) loaded.Services[s->Name] = s;
  return loaded;
}

}  // namespace morlisk::infra::testing
