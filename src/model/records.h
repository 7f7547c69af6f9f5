// The records of the workspace file ("morlisk-workspace.yaml") and of a service manifest
// ("morlisk.yaml"), their defaults and the queries that other packages ask of them.
// A record is plain data: read once by the loader, read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "yaml/yaml.h"

namespace morlisk::model {

using StringMap = std::map<std::string, std::string>;

// A message stream: "kafka" topic, "rabbitmq" exchange/routing key or queue, "sqs" queue.
struct Address {
  std::string Broker;
  std::string Name;
  bool operator==(const Address&) const = default;
};

struct Cluster {
  std::string Name;
  std::string Namespace;
  int64_t HostPort = 0;
};

struct Defaults {
  std::string ImageTag;
};

struct Registry {
  bool Local = false;
  int64_t Port = 0;
};

// One entry of the service catalog: exactly one of Path and Repo (the loader checks it).
struct ServiceRef {
  std::string Path;
  std::string Repo;
  std::string Ref;
  std::string Dir;
  std::string Version;
};

// Infrastructure declared by the workspace, or settings over a built-in kind of that name.
// Lists and maps are absent when not written: an override that writes one, even empty, tries
// to change more than the image and memory.
struct InfraSpec {
  std::string Image;
  int64_t Port = 0;
  std::optional<std::vector<int64_t>> MorePorts;
  std::optional<std::vector<std::string>> Args;
  std::optional<StringMap> Env;
  std::string Health;
  std::string Memory;
  std::optional<StringMap> Files;
};

// A Kafka topic that the workspace declares itself; fields as in Event.
struct Topic {
  std::string AsyncAPI;
  std::string Channel;
  std::string Avro;
  std::string Proto;
  std::string Message;
  std::optional<bool> Registry;
  bool operator==(const Topic&) const = default;
};

struct FailureRule {
  std::string Match;
  std::string Cause;
};

struct Workspace {
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  model::Cluster Cluster;
  model::Defaults Defaults;
  model::Registry Registry;
  // No longer used; kept so that older files still read (the validation refuses it).
  std::optional<yaml::Node> Contracts;
  std::map<std::string, ServiceRef> Services;
  std::map<std::string, InfraSpec> Infra;
  std::map<std::string, Topic> Topics;
  std::vector<FailureRule> Failures;
  // No longer used; read and ignored (the validation warns).
  std::optional<yaml::Node> LegacyFlows;

  // Fills the defaults of an absent or empty cluster name, namespace and image tag.
  void ApplyDefaults();
};

struct Build {
  std::string Type;
  std::string Dockerfile;
  std::string Context;
};

struct Image {
  std::string Repository;
  std::optional<model::Build> Build;
};

struct Resources {
  std::string Memory;
  std::string CPU;
};

struct Metrics {
  std::string Path;
  int64_t Port = 0;
};

struct ProtoEndpoint {
  std::string Operation;
  std::string Proto;
  std::string Request;
  std::string Response;
};

struct HTTP {
  std::string OpenAPI;
  std::vector<ProtoEndpoint> Protobuf;
};

// Written either as a mapping or as a plain text, which is then the name alone.
struct ConsulEntry {
  std::string Name;
  std::vector<std::string> Tags;
  bool operator==(const ConsulEntry&) const = default;
};

// One stream that the service publishes: exactly one of Topic, RabbitMQ and SQS.
struct Event {
  std::string Topic;
  std::string RabbitMQ;
  std::string SQS;
  std::string AsyncAPI;
  std::string Channel;
  std::string Avro;
  std::string Proto;
  std::string Message;
  // Absent, yes and no differ: only no marks the messages as plain payloads.
  std::optional<bool> Registry;

  bool operator==(const Event&) const = default;
  model::Address Address() const;
  // The channel of the AsyncAPI document that describes the stream.
  std::string ChannelName() const;
};

// One stream that the service consumes: exactly one of Topic, RabbitMQ and SQS.
struct Consumption {
  std::string Topic;
  std::string RabbitMQ;
  std::string SQS;
  std::string From;
  int64_t Partitions = 0;

  bool operator==(const Consumption&) const = default;
  model::Address Address() const;
};

struct Provides {
  std::optional<model::HTTP> HTTP;
  ConsulEntry Consul;
  std::vector<Event> Events;
};

struct InfraRequirement {
  std::string Database;
  std::vector<std::string> Buckets;
  std::string Definitions;
  std::vector<std::string> Scripts;
  StringMap KV;
  std::string KVFile;
  StringMap Env;
};

struct ServiceRequirement {
  StringMap Env;
};

struct Requires {
  std::map<std::string, InfraRequirement> Infra;
  std::map<std::string, ServiceRequirement> Services;
};

struct Mock {
  std::string WireMock;
};

struct Service {
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  std::optional<model::Image> Image;
  int64_t Port = 0;
  std::vector<int64_t> MorePorts;
  std::string Health;
  int64_t HealthPort = 0;
  bool Worker = false;
  model::Resources Resources;
  StringMap Env;
  StringMap Files;
  model::Metrics Metrics;
  model::Provides Provides;
  std::vector<Consumption> Consumes;
  model::Requires Requires;
  model::Mock Mock;

  // Port 8080 unless a worker, memory "512Mi"; an explicit 0 or "" gets the default too.
  void ApplyDefaults();

  // Kind "External": never runs, always mocked.
  bool External() const;
  // The port of the readiness check.
  int64_t ProbePort() const;
  // Path and port of the metrics.
  std::pair<std::string, int64_t> MetricsAt() const;
  // Container ports beyond Port: MorePorts, then a metrics port of its own.
  std::vector<int64_t> InnerPorts() const;
  std::string OpenAPIPath() const;
  bool Mockable() const;
  bool Reads(const model::Address& a) const;
  // The events that publish `a`: an exact match alone, else for RabbitMQ the events whose
  // name matches the asked one as a pattern in either direction.
  std::vector<Event> Publishes(const model::Address& a) const;
};

// Whether `text` matches `pattern`, in which "*" stands for any run of characters.
bool Matches(std::string_view pattern, std::string_view text);

// Strict decoding: a key that no record declares is refused with its name and line.
base::Result<void> Decode(const yaml::Node& n, Cluster& out);
base::Result<void> Decode(const yaml::Node& n, Defaults& out);
base::Result<void> Decode(const yaml::Node& n, Registry& out);
base::Result<void> Decode(const yaml::Node& n, ServiceRef& out);
base::Result<void> Decode(const yaml::Node& n, InfraSpec& out);
base::Result<void> Decode(const yaml::Node& n, Topic& out);
base::Result<void> Decode(const yaml::Node& n, FailureRule& out);
base::Result<void> Decode(const yaml::Node& n, Workspace& out);
base::Result<void> Decode(const yaml::Node& n, Build& out);
base::Result<void> Decode(const yaml::Node& n, Image& out);
base::Result<void> Decode(const yaml::Node& n, Resources& out);
base::Result<void> Decode(const yaml::Node& n, Metrics& out);
base::Result<void> Decode(const yaml::Node& n, ProtoEndpoint& out);
base::Result<void> Decode(const yaml::Node& n, HTTP& out);
// A plain text is the name alone; anything else is read as a mapping of name and tags.
base::Result<void> Decode(const yaml::Node& n, ConsulEntry& out);
base::Result<void> Decode(const yaml::Node& n, Event& out);
base::Result<void> Decode(const yaml::Node& n, Consumption& out);
base::Result<void> Decode(const yaml::Node& n, Provides& out);
base::Result<void> Decode(const yaml::Node& n, InfraRequirement& out);
base::Result<void> Decode(const yaml::Node& n, ServiceRequirement& out);
base::Result<void> Decode(const yaml::Node& n, Requires& out);
base::Result<void> Decode(const yaml::Node& n, Mock& out);
base::Result<void> Decode(const yaml::Node& n, Service& out);

// The whole text of a workspace file or a manifest, read strictly; no defaults applied.
// Errors are the YAML reader's or "line %d: unknown field 'x'" and the like.
base::Result<Workspace> DecodeWorkspace(std::string_view text);
base::Result<Service> DecodeService(std::string_view text);

}  // namespace morlisk::model
