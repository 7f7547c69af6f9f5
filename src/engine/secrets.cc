// The secrets of an environment and the two Secrets that the apply stage gives the cluster
// from memory: "morlisk-secrets" (the values that services use, and the agent's token) and
// "morlisk-registries" (the registry logins). Their text never touches a file or a command
// line: it reaches the cluster only on the standard input of a server-side apply.
#include <openssl/rand.h>

#include "base/files.h"
#include "base/text.h"
#include "engine/job.h"
#include "execx/logins.h"
#include "execx/registry.h"
#include "model/errors.h"
#include "render/render.h"
#include "render/service_files.h"

namespace morlisk::engine {
namespace {

void valuesOf(const std::map<std::string, std::string>& m, Texts& texts) {
  for (const auto& [k, v] : m) texts.push_back(v);
}

// The Secret with its namespace, as YAML in memory.
base::Result<std::string> secretText(k8s::Value secret, const k8s::Value& ns) {
  secret["metadata"]["namespace"] = json::Value(k8s::Name(ns));
  return k8s::ToYAML({secret});
}

}  // namespace

Texts envSecrets(const model::LoadedWorkspace& ws, const plan::Plan& plan) {
  Texts texts;
  for (const auto& s : plan.Services) {
    if (plan::IsMock(s.Mode)) continue;
    auto loaded = ws.Service(s.Name);
    if (!loaded.ok()) continue;
    const model::Service& m = *(*loaded)->Manifest;
    valuesOf(m.Env, texts);
    if (auto files = render::ServiceFiles(ws, **loaded); files.ok()) valuesOf(*files, texts);
    for (const auto& [kind, req] : m.Requires.Infra) {
      valuesOf(req.Env, texts);
      valuesOf(req.KV, texts);
    }
    for (const auto& [name, req] : m.Requires.Services) valuesOf(req.Env, texts);
  }
  for (const auto& [name, contents] : plan.Infra) {
    auto it = ws.Workspace->Infra.find(name);
    if (it != ws.Workspace->Infra.end() && it->second.Env) valuesOf(*it->second.Env, texts);
  }
  return secret::Names(texts);
}

base::Result<std::string> newToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return base::Error("cannot make the agent's token: the system gives no random bytes");
  return base::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                               false);
}

base::Result<void> job::readToken(const base::Context& ctx) {
  ASSIGN_OR_RETURN(token, cl->SecretValue(ctx, k8s::kFlowSecretName, render::kTokenKey));
  return base::Ok();
}

base::Result<execx::SecretKeys> job::restartSecrets(const base::Context& ctx,
                                                    const std::string& deployment,
                                                    const execx::Overrides& overrides) {
  execx::SecretKeys refs;
  for (const auto& [name, value] : overrides) {
    if (!value || e->secrets.Hide(*value) == *value) continue;
    std::string key = deployment + "." + name;
    restartValues[key] = *value;
    refs[name] = {kRestartSecret, key};
  }
  if (refs.empty()) return refs;
  k8s::Value secret(json::Object{
      {"apiVersion", json::Value("v1")},
      {"kind", json::Value("Secret")},
      {"metadata", json::Value(json::Object{{"name", json::Value(kRestartSecret)},
                                            {"namespace", json::Value(workspace().Cluster.Namespace)}})},
  });
  json::Object data;
  for (const auto& [key, value] : restartValues) data.emplace(key, json::Value(value));
  secret["stringData"] = json::Value(std::move(data));
  ASSIGN_OR_RETURN(std::string text, k8s::ToYAML({secret}));
  TRY(cl->ApplySecret(ctx, text));
  return refs;
}

base::Result<void> job::putSecrets(const base::Context& ctx, const k8s::Value& ns,
                                   const std::string& folder,
                                   const std::map<std::string, std::string>& taken) {
  // The Secret always holds the agent's token, so it is applied also when no service uses a
  // secret; an apply without the token would take it from the running agent.
  std::map<std::string, std::string> data;
  for (const auto& [key, text] : taken) data[key] = e->secrets.Fill(text);
  data[render::kTokenKey] = token;
  ASSIGN_OR_RETURN(std::string text, secretText(k8s::FlowSecretObject(data), ns));
  TRY(applyTo(ctx, base::JoinPath(folder, "namespace.yaml"), {ns}));
  return cl->ApplySecret(ctx, text);
}

base::Result<void> job::logins(const base::Context& ctx, const k8s::Value& ns,
                               const std::string& folder) {
  Texts images;
  for (const auto& s : p.Services)
    if (!plan::IsMock(s.Mode) && !s.Image.empty()) images.push_back(s.Image);
  for (const auto& [name, contents] : p.Infra) {
    auto it = workspace().Infra.find(name);
    if (it != workspace().Infra.end() && !it->second.Image.empty()) images.push_back(it->second.Image);
  }
  if (images.empty()) return base::Ok();
  Texts hosts = execx::ImageHosts(images);
  ASSIGN_OR_RETURN(auto found, e->dockerOf().Logins(ctx, hosts));
  ASSIGN_OR_RETURN(std::string text,
                   secretText(k8s::PullSecretObject(execx::PullConfig(found)), ns));
  TRY(applyTo(ctx, base::JoinPath(folder, "namespace.yaml"), {ns}));
  TRY(cl->ApplySecret(ctx, text));
  for (const auto& [host, login] : found) e->say("the cluster pulls from %s with your docker login", host);
  return base::Ok();
}

}  // namespace morlisk::engine
