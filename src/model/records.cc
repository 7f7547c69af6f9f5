/*
 * Turns YAML text into workspace and service records and answers questions about them.
 * DecodeWorkspace and DecodeService parse the text and hand the root node to the matching Decode
 * overload, which binds keys to fields. Decoding does not fill in defaults: ApplyDefaults is a
 * separate step, to be run before code relies on values such as the port. The other methods derive
 * addresses, ports and mock sources from the fields, and Publishes uses Matches for RabbitMQ names
 * with wildcards.
 */
#include "model/records.h"

#include <algorithm>

namespace morlisk::model {

namespace {

// The broker fields shared by Event and Consumption: RabbitMQ before SQS before Kafka.
Address addressOf(const std::string& topic, const std::string& rabbitmq, const std::string& sqs) {
  // With several set, the first in this order wins: topic 'orders' with sqs 'jobs' gives {sqs,
  // jobs}. With none set, the result is kafka with an empty name.
  if (!rabbitmq.empty()) return {"rabbitmq", rabbitmq};
  if (!sqs.empty()) return {"sqs", sqs};
  return {"kafka", topic};
}

// The broker fields of Event and Consumption, as addressOf reads them.
template <class T>
void streamOf(yaml::Record& r, T& out) {
  r.Field("topic", out.Topic).Field("rabbitmq", out.RabbitMQ).Field("sqs", out.SQS);
}

// The fields that say how the messages of a stream are described, which a workspace topic and
// an event share.
template <class T>
void describedBy(yaml::Record& r, T& out) {
  r.Field("asyncapi", out.AsyncAPI)
      .Field("channel", out.Channel)
      .Field("avro", out.Avro)
      .Field("proto", out.Proto)
      .Field("message", out.Message)
      .Field("registry", out.Registry);
}

}  // namespace

void Workspace::ApplyDefaults() {
  // Only empty values are filled, so a second call changes nothing. The ports are left alone and
  // may stay 0, which validation accepts as unset.
  if (Cluster.Name.empty()) Cluster.Name = "morlisk";
  if (Cluster.Namespace.empty()) Cluster.Namespace = "morlisk";
  if (Defaults.ImageTag.empty()) Defaults.ImageTag = "latest";
}

void Service::ApplyDefaults() {
  // A written 'port: 0' is treated like a missing one and becomes 8080. A worker may go without a
  // port, so its 0 stays.
  if (Port == 0 && !Worker) Port = 8080;
  if (Resources.Memory.empty()) Resources.Memory = "512Mi";
}

Address Event::Address() const { return addressOf(Topic, RabbitMQ, SQS); }

std::string Event::ChannelName() const {
  if (!Channel.empty()) return Channel;
  // The cut is at the first slash: 'shop/orders.created' gives 'orders.created' and 'shop/a/b'
  // gives 'a/b'. With nothing after the slash, as in 'shop/', the part before it is used.
  if (auto slash = RabbitMQ.find('/'); slash != std::string::npos) {
    std::string key = RabbitMQ.substr(slash + 1);
    return key.empty() ? RabbitMQ.substr(0, slash) : key;
  }
  if (!RabbitMQ.empty()) return RabbitMQ;
  if (!SQS.empty()) return SQS;
  return Topic;
}

Address Consumption::Address() const { return addressOf(Topic, RabbitMQ, SQS); }

bool Service::External() const { return Kind == "External"; }

int64_t Service::ProbePort() const { return HealthPort != 0 ? HealthPort : Port; }

std::pair<std::string, int64_t> Service::MetricsAt() const {
  // Path and port fall back separately: metrics with only port 9100 gives {/metrics, 9100}.
  return {Metrics.Path.empty() ? "/metrics" : Metrics.Path,
          Metrics.Port != 0 ? Metrics.Port : Port};
}

std::vector<int64_t> Service::InnerPorts() const {
  std::vector<int64_t> ports = MorePorts;
  // The metrics port is added only when it is a port of its own: with port 8080, morePorts {9000}
  // and metrics port 9100 the result is {9000, 9100}, while metrics on 8080 or 9000 adds nothing.
  if (Metrics.Port != 0 && Metrics.Port != Port &&
      std::find(ports.begin(), ports.end(), Metrics.Port) == ports.end()) {
    ports.push_back(Metrics.Port);
  }
  return ports;
}

std::string Service::OpenAPIPath() const {
  return Provides.HTTP ? Provides.HTTP->OpenAPI : std::string();
}

bool Service::Mockable() const {
  // An external service counts as mockable even when it names no mock source.
  if (External() || !Mock.WireMock.empty()) return true;
  return Provides.HTTP && (!Provides.HTTP->OpenAPI.empty() || !Provides.HTTP->Protobuf.empty());
}

bool Service::Reads(const model::Address& a) const {
  // Addresses are compared exactly, so consuming 'orders.*' does not count as reading
  // 'orders.created'; wildcards matter only in Publishes.
  return std::any_of(Consumes.begin(), Consumes.end(),
                     [&](const Consumption& c) { return c.Address() == a; });
}

std::vector<Event> Service::Publishes(const model::Address& a) const {
  std::vector<Event> found;
  for (const Event& e : Provides.Events) {
    model::Address own = e.Address();
    // An exact match ends the search and drops any wildcard matches already found, so the caller
    // gets that one event alone.
    if (own == a) return {e};
    // Either side may hold the star, so both directions are tried: an event 'shop/orders.*'
    // answers for 'shop/orders.created', and the other way round.
    if (a.Broker == "rabbitmq" && own.Broker == "rabbitmq" &&
        (Matches(own.Name, a.Name) || Matches(a.Name, own.Name))) {
      found.push_back(e);
    }
  }
  return found;
}

// A star stands for any run of characters, an empty one included, and also crosses '.' and '/'.
// Only stars in the pattern are special; one in the text is an ordinary character.
bool Matches(std::string_view pattern, std::string_view text) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  std::string_view first = pattern.substr(0, star);
  if (text.substr(0, first.size()) != first) return false;
  text.remove_prefix(first.size());
  pattern.remove_prefix(star + 1);
  // Every piece between two stars is taken at its first occurrence, so no characters are
  // used twice.
  for (star = pattern.find('*'); star != std::string_view::npos; star = pattern.find('*')) {
    // The earliest place leaves the most text for the rest. For 'a*b*c' against 'axbyc', 'a' is
    // removed as the prefix, 'b' is found at 1 in 'xbyc', and 'yc' remains for the last piece. Two
    // stars in a row give an empty piece, found at 0.
    std::string_view piece = pattern.substr(0, star);
    size_t at = text.find(piece);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + piece.size());
    pattern.remove_prefix(star + 1);
  }
  // The last piece has to end the text. The size test comes first because the subtraction is
  // unsigned: 'ab*ba' against 'aba' has only 'a' left for 'ba' and fails there.
  return text.size() >= pattern.size() && text.substr(text.size() - pattern.size()) == pattern;
}

base::Result<void> Decode(const yaml::Node& n, Cluster& out) {
  yaml::Record r(n);
  r.Field("name", out.Name).Field("namespace", out.Namespace).Field("hostPort", out.HostPort);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Defaults& out) {
  yaml::Record r(n);
  r.Field("imageTag", out.ImageTag);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Registry& out) {
  yaml::Record r(n);
  r.Field("local", out.Local).Field("port", out.Port);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, ServiceRef& out) {
  yaml::Record r(n);
  r.Field("path", out.Path)
      .Field("repo", out.Repo)
      .Field("ref", out.Ref)
      .Field("dir", out.Dir)
      .Field("version", out.Version);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, InfraSpec& out) {
  yaml::Record r(n);
  r.Field("image", out.Image)
      .Field("port", out.Port)
      .Field("morePorts", out.MorePorts)
      .Field("args", out.Args)
      .Field("env", out.Env)
      .Field("health", out.Health)
      .Field("memory", out.Memory)
      .Field("files", out.Files);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Topic& out) {
  yaml::Record r(n);
  describedBy(r, out);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, FailureRule& out) {
  yaml::Record r(n);
  r.Field("match", out.Match).Field("cause", out.Cause);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Workspace& out) {
  yaml::Record r(n);
  // 'contracts' and 'flows' are still read so that validation can give its own message about each.
  r.Field("apiVersion", out.APIVersion)
      .Field("kind", out.Kind)
      .Field("name", out.Name)
      .Field("cluster", out.Cluster)
      .Field("defaults", out.Defaults)
      .Field("registry", out.Registry)
      .Field("contracts", out.Contracts)
      .Field("services", out.Services)
      .Field("infra", out.Infra)
      .Field("topics", out.Topics)
      .Field("failures", out.Failures)
      .Field("flows", out.LegacyFlows);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Build& out) {
  yaml::Record r(n);
  r.Field("type", out.Type).Field("dockerfile", out.Dockerfile).Field("context", out.Context);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Image& out) {
  yaml::Record r(n);
  r.Field("repository", out.Repository).Field("build", out.Build);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Resources& out) {
  yaml::Record r(n);
  r.Field("memory", out.Memory).Field("cpu", out.CPU);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Metrics& out) {
  yaml::Record r(n);
  r.Field("path", out.Path).Field("port", out.Port);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, ProtoEndpoint& out) {
  yaml::Record r(n);
  r.Field("operation", out.Operation)
      .Field("proto", out.Proto)
      .Field("request", out.Request)
      .Field("response", out.Response);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, HTTP& out) {
  yaml::Record r(n);
  r.Field("openapi", out.OpenAPI).Field("protobuf", out.Protobuf);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, ConsulEntry& out) {
  // A null gives an entry without name or tags, clearing whatever 'out' held.
  if (n.IsNull()) {
    out = {};
    return base::Ok();
  }
  if (n.IsScalar()) {
    std::string name;
    // The short form is a plain name: 'consul: orders' gives the name 'orders' and no tags. A
    // scalar that does not decode as a string goes on to be read as a record.
    if (Decode(n, name).ok()) {
      out = {std::move(name), {}};
      return base::Ok();
    }
  }
  // The fields are gathered in a local entry, so a failed decoding leaves 'out' as it was.
  ConsulEntry entry;
  yaml::Record r(n);
  r.Field("name", entry.Name).Field("tags", entry.Tags);
  TRY(r.Done());
  out = std::move(entry);
  return base::Ok();
}

base::Result<void> Decode(const yaml::Node& n, Event& out) {
  yaml::Record r(n);
  streamOf(r, out);
  describedBy(r, out);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Consumption& out) {
  yaml::Record r(n);
  streamOf(r, out);
  r.Field("from", out.From).Field("partitions", out.Partitions);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Provides& out) {
  yaml::Record r(n);
  r.Field("http", out.HTTP).Field("consul", out.Consul).Field("events", out.Events);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, InfraRequirement& out) {
  yaml::Record r(n);
  r.Field("database", out.Database)
      .Field("buckets", out.Buckets)
      .Field("definitions", out.Definitions)
      .Field("scripts", out.Scripts)
      .Field("kv", out.KV)
      .Field("kvFile", out.KVFile)
      .Field("env", out.Env);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, ServiceRequirement& out) {
  yaml::Record r(n);
  r.Field("env", out.Env);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Requires& out) {
  yaml::Record r(n);
  r.Field("infra", out.Infra).Field("services", out.Services);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Mock& out) {
  yaml::Record r(n);
  r.Field("wiremock", out.WireMock);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Service& out) {
  yaml::Record r(n);
  r.Field("apiVersion", out.APIVersion)
      .Field("kind", out.Kind)
      .Field("name", out.Name)
      .Field("image", out.Image)
      .Field("port", out.Port)
      .Field("morePorts", out.MorePorts)
      .Field("health", out.Health)
      .Field("healthPort", out.HealthPort)
      .Field("worker", out.Worker)
      .Field("resources", out.Resources)
      .Field("env", out.Env)
      .Field("files", out.Files)
      .Field("metrics", out.Metrics)
      .Field("provides", out.Provides)
      .Field("consumes", out.Consumes)
      .Field("requires", out.Requires)
      .Field("mock", out.Mock);
  return r.Done();
}

base::Result<Workspace> DecodeWorkspace(std::string_view text) {
  ASSIGN_OR_RETURN(yaml::Node doc, yaml::Parse(text));
  Workspace ws;
  // On an error the partly filled record is dropped and the caller gets only the error.
  TRY(Decode(doc, ws));
  return ws;
}

base::Result<Service> DecodeService(std::string_view text) {
  ASSIGN_OR_RETURN(yaml::Node doc, yaml::Parse(text));
  Service svc;
  TRY(Decode(doc, svc));
  return svc;
}

}  // namespace morlisk::model
