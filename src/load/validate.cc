/*
 * Gathers every problem of a loaded workspace as text instead of stopping at the first. Validate
 * creates one validation, whose result, partition counts and Consul names are shared by the
 * workspace checks and by the serviceCheck made for each service. Those maps carry over from one
 * service to the next, so services are visited in a fixed order. CheckName stands apart: it
 * returns its first failure, and the workspace check reuses it for infrastructure names.
 */
#include "load/validate.h"

#include <re2/re2.h>

#include "base/files.h"
#include "base/text.h"
#include "infra/checks.h"
#include "infra/registry.h"
#include "infra/workspace_kinds.h"
#include "load/patterns.h"
#include "load/validation.h"
#include "model/errors.h"

namespace morlisk::load {

namespace {

constexpr int64_t kMaxPort = 65535;

bool kubernetesNamespace(const std::string& ns) {
  return ns == "default" || ns.starts_with("kube-") || ns == "local-path-storage";
}

void checkWorkspaceFile(validation& v) {
  const model::Workspace& ws = *v.lw.Workspace;
  for (const auto& [name, spec] : ws.Infra) {
    auto refused = CheckName(name);
    // A built-in kind's name is how the workspace overrides that kind.
    if (!refused.ok() && infra::Find(name) == nullptr) {
      // CheckName words its errors for services, so 'service name' becomes 'name' here: for
      // 'cache-proxy' the message starts with "infra: name 'cache-proxy'".
      v.errf("infra: %v", base::ReplaceAll(refused.error().Text(), "service name", "name"));
    }
  }
  for (std::string& m : infra::Check(v.lw)) v.result.Errors.push_back(std::move(m));
  if (!RE2::FullMatch(ws.Cluster.Name, ClusterNamePattern())) {
    v.errf("invalid cluster name '%s' (up to 49 lowercase letters, digits, '.' and '-')",
           ws.Cluster.Name);
  }
  // The pattern is tried first, so a namespace gets at most one message: 'Default' fails the
  // pattern, while 'kube-public' passes it and is then refused by its prefix.
  if (!RE2::FullMatch(ws.Cluster.Namespace, ServiceNamePattern())) {
    v.errf(
        "invalid cluster.namespace '%s' (up to 50 lowercase letters, digits and '-', starting "
        "with a letter)",
        ws.Cluster.Namespace);
  } else if (kubernetesNamespace(ws.Cluster.Namespace)) {
    v.errf(
        "cluster.namespace: '%s' belongs to Kubernetes, and Morlisk deletes its namespace; "
        "choose another",
        ws.Cluster.Namespace);
  }
  const std::pair<const char*, int64_t> ports[] = {{"cluster.hostPort", ws.Cluster.HostPort},
                                                   {"registry.port", ws.Registry.Port}};
  for (const auto& [key, port] : ports) {
    // Zero passes as a port left unset; -1 and 65536 are both reported.
    if (port != 0 && (port < 1 || port > kMaxPort)) {
      v.errf("%s must be from 1 to 65535 (got %d)", key, port);
    }
  }
  if (!RE2::FullMatch(ws.Defaults.ImageTag, ImageTagPattern())) {
    v.errf("defaults.imageTag: '%s' is not a valid image tag", ws.Defaults.ImageTag);
  }
  if (ws.Contracts.has_value()) {
    v.errf(
        "contracts: Morlisk does not fetch contracts any more (since 0.4.0): each one is a file "
        "of its service");
  }
}

void checkFailures(validation& v) {
  RE2::Options quiet;
  // By default RE2 logs a pattern it cannot compile; here the failure becomes an error in the
  // result instead.
  quiet.set_log_errors(false);
  for (const model::FailureRule& rule : v.lw.Workspace->Failures) {
    if (rule.Match.empty() || rule.Cause.empty() || !RE2(rule.Match, quiet).ok()) {
      v.errf(
          "failures: each one needs a 'match', which is a regular expression, and a 'cause' "
          "(got '%s' and '%s')",
          rule.Match, rule.Cause);
    }
  }
}

void checkHealth(validation& v) {
  std::vector<std::string> unchecked;
  for (const auto& [name, svc] : v.lw.Services) {
    const model::Service& m = *svc->Manifest;
    // Workers and external services are left out. The names are gathered first so that the user
    // gets one warning, not one for each service.
    if (m.Health.empty() && !m.Worker && !m.External()) unchecked.push_back(name);
  }
  if (unchecked.empty()) return;
  v.result.Warnings.push_back(base::Format(
      "%s: without 'health', a service counts as ready when its port opens, which may be before "
      "it can work",
      base::Join(unchecked, ", ")));
}

}  // namespace

const std::vector<std::string>& validation::callers(const std::string& service) {
  if (!indexed_) {
    // One pass over the services in name order keeps each list sorted.
    for (const auto& [name, svc] : lw.Services) {
      for (const auto& [called, requirement] : svc->Manifest->Requires.Services) {
        callers_[called].push_back(name);
      }
    }
    indexed_ = true;
  }
  // The lookup adds no entry for a service without callers, and the static empty list gives the
  // returned reference something that outlives the call.
  static const std::vector<std::string> kNone;
  auto it = callers_.find(service);
  return it == callers_.end() ? kNone : it->second;
}

bool isFile(const std::string& path) { return base::IsRegularFile(path); }

bool isDir(const std::string& path) { return base::IsDir(path); }

base::Result<void> CheckName(const std::string& name) {
  if (!RE2::FullMatch(name, ServiceNamePattern())) {
    return model::Errorf(
        "invalid service name '%s' (up to 50 lowercase letters, digits and '-', starting with a "
        "letter)",
        name);
  }
  // This asks the registry as it stands at the call: 'kafka' fits the pattern and is refused only
  // if that kind is registered.
  if (infra::Find(name) != nullptr) {
    return model::Errorf(
        "'%s' is the name of a piece of infrastructure; choose another for the "
        "service",
        name);
  }
  for (const char* ending : {"-proxy", "-real", "-mock"}) {
    if (name.ends_with(ending)) {
      return model::Errorf("service name '%s': names that end with %s are reserved", name, ending);
    }
  }
  if (name == "morlisk-agent") return model::Errorf("service name '%s' is reserved", name);
  return base::Ok();
}

Result Validate(const model::LoadedWorkspace& lw) {
  return Validate(base::Context::Background(), lw);
}

Result Validate(const base::Context& ctx, const model::LoadedWorkspace& lw) {
  validation v(lw);
  checkWorkspaceFile(v);
  for (const std::string& name : lw.Names()) {
    // Cancellation is looked at only here, so a service once begun gets its full set of checks,
    // and errors of the workspace file may already be in the result.
    if (ctx.Done()) return v.result;
    serviceCheck check(v, *lw.Services.at(name));
    check.basics();
    check.consulName();
    check.consumes();
    check.image();
    check.infra();
    check.services();
    check.contracts();
    check.mocks();
    check.files();
  }
  if (!lw.Workspace->Topics.empty()) {
    // serviceCheck keeps a reference to the service, so the value is held in a local for as long
    // as the check runs.
    model::LoadedService outside = lw.Outside();
    serviceCheck(v, outside).contracts();
  }
  checkFailures(v);
  checkHealth(v);
  for (std::string& m : infra::CheckAgreement(lw)) v.result.Errors.push_back(std::move(m));
  if (lw.Workspace->LegacyFlows.has_value()) {
    v.result.Warnings.push_back(
        "'flows:' in the workspace is no longer used and is ignored: flows now come from "
        "@flow('name') in .corvinth files (see docs/reference.md)");
  }
  return v.result;
}

}  // namespace morlisk::load
