/*
 * Checks the manifest of one service, from its ports and image to its contracts, mocks and files.
 * A check returns nothing: a problem becomes a text in the results and the checks mostly go on, so
 * one run can report many problems. Two checks compare services with each other through
 * v_.inConsul and v_.partitions, which outlive one service, so the order of the services decides
 * which one gets the message. files() comes after the requirement checks and judges size and
 * encoding on the rendered text.
 */
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"
#include "infra/checks.h"
#include "infra/placeholders.h"
#include "infra/registry.h"
#include "load/patterns.h"
#include "load/validation.h"
#include "render/secrets.h"
#include "render/service_files.h"
#include "wiremock/wiremock.h"

namespace morlisk::load {

namespace {

constexpr int64_t kMaxPort = 65535;
// The admin port of the recording proxy that stands in front of a service.
constexpr int64_t kProxyAdminPort = 9901;
constexpr int64_t kFilesLimit = 900 * 1024;

// Takes 64 bits, so 70000 or -1 arrives as written and is not wrapped into range. 0 is refused, so
// the checks of optional ports test for 0 first.
bool validPort(int64_t port) { return port >= 1 && port <= kMaxPort; }

// How many of the three broker names an entry sets.
int brokers(const std::string& topic, const std::string& rabbitmq, const std::string& sqs) {
  return !topic.empty() + !rabbitmq.empty() + !sqs.empty();
}

}  // namespace

void serviceCheck::basics() {
  // The refusal goes in without errf because its text already names the service.
  if (auto refused = CheckName(svc_.Name); !refused.ok()) {
    v_.result.Errors.push_back(refused.error().Text());
  }
  // A worker's port gets no range check here. image() refuses a worker with a port other than 0,
  // so port 70000 gives one message, not two.
  if (!m_.Worker) {
    if (!validPort(m_.Port)) {
      errf("port must be from 1 to 65535 (got %d)", m_.Port);
    } else if (m_.Port == kProxyAdminPort) {
      // The proxy in front of the service listens on both, so they cannot be the same.
      errf("port: Morlisk uses the port %d", m_.Port);
    }
  }
  if (m_.HealthPort != 0 && !validPort(m_.HealthPort)) {
    errf("healthPort must be from 1 to 65535 (got %d)", m_.HealthPort);
  }
  if (m_.Metrics.Port != 0 && !validPort(m_.Metrics.Port)) {
    errf("metrics.port must be from 1 to 65535 (got %d)", m_.Metrics.Port);
  }
  if (!m_.Metrics.Path.empty() && !m_.Metrics.Path.starts_with("/")) {
    errf("metrics.path must start with / (got '%s')", m_.Metrics.Path);
  }
  // The memory admission of a shared cluster counts what it cannot read as nothing.
  if (!m_.Resources.Memory.empty() && !render::Bytes(m_.Resources.Memory).second) {
    errf("resources.memory: '%s' is not a memory quantity (such as 512Mi or 1.5Gi)",
         m_.Resources.Memory);
  }
  // Starts with the main port, so a morePorts entry that repeats it counts as a duplicate. With
  // port 8080, the list [8080, 9090, 9090] gives two messages.
  std::set<int64_t> seen = {m_.Port};
  for (int64_t port : m_.MorePorts) {
    if (!validPort(port)) {
      errf("morePorts must be from 1 to 65535 (got %d)", port);
    } else if (port == kProxyAdminPort) {
      errf("morePorts: Morlisk uses the port %d", port);
    } else if (seen.count(port) > 0) {
      errf("morePorts: the port %d is there twice", port);
    }
    seen.insert(port);
  }
  // The version comes from the workspace catalog, not from the manifest. A service without an
  // entry, or with an empty version, passes.
  const auto& catalog = v_.lw.Workspace->Services;
  if (auto entry = catalog.find(svc_.Name); entry != catalog.end()) {
    const std::string& version = entry->second.Version;
    if (!version.empty() && !RE2::FullMatch(version, ImageTagPattern())) {
      errf(
          "services.%s.version: '%s' is not a valid image tag (letters, digits, '.', '_' and "
          "'-'); a branch goes in 'ref'",
          svc_.Name, version);
    }
  }
}

// Takes the service's Consul name and reports a clash with an earlier service. Without a name in
// the manifest the service's key is used, so a name can also clash with another service's key.
void serviceCheck::consulName() {
  const model::ConsulEntry& consul = m_.Provides.Consul;
  if (m_.Worker) {
    if (!consul.Name.empty() || !consul.Tags.empty()) {
      errf("provides.consul: a worker has no port to be found at");
    }
    // Leaving here keeps a worker out of v_.inConsul, so its name cannot clash with that of a
    // service that has a port.
    return;
  }
  std::string name = svc_.ConsulName();
  if (!RE2::FullMatch(name, ConsulNamePattern())) {
    errf("provides.consul: invalid name '%s' (letters, digits, '-', '_' and '.')", name);
  }
  if (auto holder = v_.inConsul.find(name); holder != v_.inConsul.end()) {
    errf("provides.consul: '%s' is also the name of %s", name, holder->second);
  }
  // Written even after a clash, so the latest service holds the name: if a, b and c share one, b
  // is told about a, and c about b.
  v_.inConsul[name] = svc_.Name;
}

void serviceCheck::consumes() {
  // The key includes the broker, so a topic and a queue may share a name.
  std::set<std::pair<std::string, std::string>> seen;
  for (const model::Consumption& c : m_.Consumes) {
    int named = brokers(c.Topic, c.RabbitMQ, c.SQS);
    if (named == 0) {
      errf("consumes: one of topic, rabbitmq and sqs is required");
      continue;
    }
    model::Address a = c.Address();
    const std::string& name = a.Name;
    // An entry gets at most one message from this chain, so the order decides which. Partitions of
    // 0 pass as not given.
    if (named > 1) {
      errf("consumes[%s]: only one of topic, rabbitmq and sqs", name);
    } else if (seen.count({a.Broker, a.Name}) > 0) {
      errf("consumes[%s]: listed twice", name);
    } else if (c.Partitions < 0) {
      errf("consumes[%s].partitions must be at least 1 (got %d)", name, c.Partitions);
    } else if (c.Partitions > 0 && a.Broker != "kafka") {
      errf("consumes[%s].partitions is only for Kafka topics", name);
    } else if (!c.From.empty() && a.Broker != "rabbitmq") {
      errf("consumes[%s].from is only for RabbitMQ queues", name);
    } else if (!c.From.empty() && c.From.find('/') == std::string::npos) {
      errf(
          "consumes[%s].from must be an exchange and a routing key, as in orders/order.created "
          "(got '%s')",
          name, c.From);
    } else if (c.RabbitMQ.find('*') != std::string::npos) {
      errf("consumes[%s]: it is the name of a queue, without *", name);
    }
    seen.emplace(a.Broker, a.Name);
    // From here on the checks run whatever the chain found, so one entry can get several messages.
    // queue() accepts an empty name.
    queue("consumes", c.SQS);
    if (m_.Requires.Infra.count(a.Broker) == 0) {
      errf("consumes[%s] needs %s in requires.infra", name, a.Broker);
    }
    if (c.Partitions > 0 && a.Broker == "kafka") agreeOnPartitions(c.Topic, c.Partitions);
  }
}

// The first service to give a number sets it for the topic, and a later one does not replace it.
// With 3, 3 and 6 from a, b and c, only c gets a message, and it names a.
void serviceCheck::agreeOnPartitions(const std::string& topic, int64_t partitions) {
  auto first = v_.partitions.find(topic);
  if (first == v_.partitions.end()) {
    v_.partitions[topic] = declared{svc_.Name, partitions};
  } else if (first->second.partitions != partitions) {
    errf("consumes[%s].partitions is %d, but %s says %d: a topic has one number of partitions",
         topic, partitions, first->second.service, first->second.partitions);
  }
}

void serviceCheck::image() {
  if (m_.External()) {
    if (m_.Image.has_value() || m_.Worker || !m_.Health.empty() || !m_.Env.empty() ||
        !m_.Files.empty() || !m_.MorePorts.empty() || !m_.Consumes.empty() ||
        !m_.Requires.Infra.empty() || !m_.Requires.Services.empty()) {
      errf("it is External, so it never runs: it only has name, port, provides and mock");
    }
    return;
  }
  if (!m_.Image.has_value() || (m_.Image->Repository.empty() && !m_.Image->Build.has_value())) {
    errf("image.repository or image.build is required");
  }
  if (m_.Image.has_value() && m_.Image->Build.has_value()) {
    const model::Build& build = *m_.Image->Build;
    // An empty type means the same as dockerfile. The comparison is case-sensitive, so Dockerfile
    // is refused.
    if (build.Type.empty() || build.Type == "dockerfile") {
      std::string dockerfile = build.Dockerfile.empty() ? "Dockerfile" : build.Dockerfile;
      // A path that leads out of the workspace is reported as not found even if the file exists.
      if (!isFile(svc_.Confined(dockerfile))) {
        errf("image.build: %s not found; a service is built with its Dockerfile", dockerfile);
      }
      // The build sends every file of its context to docker: it stays where the service's
      // reads may go.
      if (!build.Context.empty() && !isDir(svc_.Confined(build.Context))) {
        errf("image.build.context: directory not found: %s", build.Context);
      }
    } else {
      errf(
          "image.build.type: a service is built with its Dockerfile, the only way since 0.4.0 "
          "(got '%s')",
          build.Type);
    }
  }
  // One message covers these fields, however many are set. provides.consul is not among them
  // because consulName() reports it.
  if (m_.Worker &&
      (m_.Port != 0 || m_.HealthPort != 0 || !m_.MorePorts.empty() || !m_.Health.empty() ||
       m_.Provides.HTTP.has_value() || !m_.Mock.WireMock.empty())) {
    errf(
        "a worker has no HTTP port: remove port, morePorts, health, healthPort, provides.http "
        "and mock, or 'worker: true'");
  }
}

void serviceCheck::infra() {
  for (const auto& [name, requirement] : m_.Requires.Infra) {
    auto kind = infra::In(v_.lw, name);
    if (!kind.ok()) {
      errf("requires.infra: %v", kind.error());
      continue;
    }
    // The text is passed as an argument, so a percent sign in it is not read as a format.
    for (const std::string& m : infra::CheckRequirement(svc_, *kind)) errf("%s", m);
    templates("requires.infra." + name, requirement.Env, (*kind)->OutputNames());
  }
  std::vector<std::string> sql;
  for (const std::string& name : infra::Databases(infra::kSQL)) {
    if (m_.Requires.Infra.count(name) > 0) sql.push_back(name);
  }
  if (sql.size() >= 2) {
    errf("requires.infra: a service has one SQL database, not %s", base::Join(sql, " and "));
  }
}

void serviceCheck::services() {
  for (const auto& [name, requirement] : m_.Requires.Services) {
    auto required = v_.lw.Services.find(name);
    // Tested first because the next condition reads through the iterator, which must not be end().
    if (required == v_.lw.Services.end()) {
      errf("requires.services.%s: not in the workspace catalog", name);
    } else if (required->second->Manifest->Worker) {
      errf("requires.services.%s: it is a worker, it has no HTTP port to call", name);
    }
    if (name == svc_.Name) errf("a service cannot require itself");
    templates("requires.services." + name, requirement.Env, {"host", "port", "url"});
  }
}

// Reports the {{name}} keys in env values that are not among the available outputs. With only host
// available, 'x{{url}}' gives a message about url.
void serviceCheck::templates(const std::string& label, const model::StringMap& env,
                             const std::vector<std::string>& available) {
  for (const auto& [key, value] : env) {
    for (const std::string& name : infra::TemplateKeys(value)) {
      if (std::find(available.begin(), available.end(), name) != available.end()) continue;
      errf("%s.env.%s: unknown output '{{%s}}' (available: %s)", label, key, name,
           base::Join(available, ", "));
    }
  }
}

void serviceCheck::contracts() {
  if (m_.Provides.HTTP.has_value()) {
    const model::HTTP& http = *m_.Provides.HTTP;
    if (!http.OpenAPI.empty()) contract("provides.http.openapi", http.OpenAPI);
    for (const model::ProtoEndpoint& p : http.Protobuf) {
      std::string label = base::Format("provides.http.protobuf[%s]", p.Operation);
      // Cuts at the first space. GET alone gives no parts, which is tested before they are read,
      // and 'get /x' fails because its method changes in upper case.
      auto parts = base::Cut(p.Operation, " ");
      if (!parts || parts->first != base::ToUpper(parts->first) ||
          !parts->second.starts_with("/")) {
        errf("%s: operation is the method and the path, like 'GET /products/{id}'", label);
      }
      if (!p.Proto.empty() && (!p.Request.empty() || !p.Response.empty())) {
        contract(label + ".proto", p.Proto);
      } else {
        errf("%s: it needs proto, and request or response with the name of the message", label);
      }
    }
  }

  for (const model::Event& e : m_.Provides.Events) {
    int named = brokers(e.Topic, e.RabbitMQ, e.SQS);
    model::Address a = e.Address();
    std::string name = named == 0 ? "" : a.Name;
    // There is no continue here, unlike in consumes(): the rest of the event is still checked,
    // under an empty name, as in provides.events[].
    if (named == 0) errf("provides.events: one of topic, rabbitmq and sqs is required");
    if (named > 1) {
      errf("provides.events[%s]: only one of topic, rabbitmq and sqs", name);
    } else if (a.Broker != "kafka" && (!e.Avro.empty() || !e.Proto.empty())) {
      errf("provides.events[%s]: avro and proto are only for Kafka topics", name);
    } else if (!e.Channel.empty() && e.AsyncAPI.empty()) {
      errf("provides.events[%s].channel is only for asyncapi", name);
    }
    queue("provides.events", e.SQS);
    const std::pair<const char*, const std::string*> documents[] = {
        {"asyncapi", &e.AsyncAPI}, {"avro", &e.Avro}, {"proto", &e.Proto}};
    int kinds = 0;
    for (const auto& [key, path] : documents) {
      if (path->empty()) continue;
      ++kinds;
      // The file is checked even if several kinds are given, so one event can get a message about
      // a missing file and the one below.
      contract(base::Format("provides.events[%s].%s", name, key), *path);
    }
    if (kinds > 1) errf("provides.events[%s]: only one of asyncapi, avro and proto", name);
    if (!e.Message.empty() && e.Proto.empty()) {
      errf("provides.events[%s].message is only for proto", name);
    }
    // Looks at whether registry is given, not at its value: 'registry: false' without avro and
    // proto is reported too.
    if (e.Registry.has_value() && e.Avro.empty() && e.Proto.empty()) {
      errf("provides.events[%s].registry is only for avro and proto", name);
    }
  }
}

void serviceCheck::contract(const std::string& label, const std::string& path) {
  if (path.starts_with("contract:")) {
    errf(
        "%s is %s: Morlisk does not fetch contracts any more (since 0.4.0); put the file in the "
        "service",
        label, path);
  } else if (!isFile(svc_.Confined(path))) {
    errf("%s file not found: %s", label, path);
  }
}

void serviceCheck::queue(const std::string& label, const std::string& name) {
  if (!name.empty() && !RE2::FullMatch(name, QueueNamePattern())) {
    errf(
        "%s: invalid SQS queue name '%s' (letters, digits, '-' and '_'; FIFO queues end with "
        ".fifo)",
        label, name);
  }
}

void serviceCheck::mocks() {
  if (!m_.Mock.WireMock.empty()) {
    std::string folder = svc_.Confined(m_.Mock.WireMock);
    if (!isDir(folder)) {
      errf("mock.wiremock directory not found: %s", m_.Mock.WireMock);
    } else if (auto stubs = wiremock::Read(folder); !stubs.ok()) {
      errf("mock.wiremock: %v", stubs.error());
    }
  }
  const std::vector<std::string>& callers = v_.callers(svc_.Name);
  if (!callers.empty() && !m_.Mockable()) {
    // A warning, not an error. It is added directly, so the service name has to be put in front
    // here.
    v_.result.Warnings.push_back(base::Format(
        "%s: is called by %s but has no mock source (mock.wiremock or provides.http.openapi); it "
        "cannot be mocked",
        svc_.Name, base::Join(callers, ", ")));
  }
}

void serviceCheck::files() {
  // Without files there is nothing to render, and the requirements were checked above.
  if (m_.Files.empty()) return;
  for (const auto& [mount, source] : m_.Files) {
    if (!mount.starts_with("/")) {
      errf("files: '%s' must be an absolute path in the container", mount);
    }
    if (!isFile(svc_.Confined(source))) {
      errf("files: file not found: %s", source);
      // Stops at the first missing file, since the rendering below needs the sources. A relative
      // mount path does not stop the loop.
      return;
    }
  }
  auto rendered = render::ServiceFiles(v_.lw, svc_);
  if (!rendered.ok()) {
    v_.result.Errors.push_back(rendered.error().Text());
    return;
  }
  int64_t total = 0;
  for (const auto& [mount, text] : *rendered) {
    // at() throws if the mount is not a key of m_.Files, so the rendered mounts must be the
    // manifest's own.
    if (!base::ValidUtf8(text)) errf("files: %s is not a text file", m_.Files.at(mount));
    total += static_cast<int64_t>(text.size());
  }
  if (total > kFilesLimit) {
    // Both are whole KB, rounded down: 921601 bytes are over the limit and still read as 900 KB.
    errf("files: they have %d KB; the limit is %d KB", total / 1024, kFilesLimit / 1024);
  }
}

}  // namespace morlisk::load
