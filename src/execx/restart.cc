// Environment restarts: a Deployment rewritten so that Kubernetes rolls out a new pod, with the
// environment it had before saved in an annotation until it is restored. Deployments are
// handled as decoded trees, so every field not touched here is written back as it was read.
#include "execx/restart.h"

#include "base/text.h"
#include "base/timefmt.h"
#include "execx/cluster.h"
#include "execx/kubejson.h"
#include "execx/tool.h"
#include "k8s/objects.h"
#include "model/errors.h"

namespace morlisk::execx {
namespace {

constexpr size_t kCut = 300;

// Stands on the pod template, where a changed value is what makes Kubernetes roll out new pods.
std::string restartedKey() { return std::string(k8s::kLabelPrefix) + "/restarted"; }
// Stands on the Deployment's own metadata, so saving or erasing it does not by itself cause a
// rollout.
std::string envBeforeKey() { return std::string(k8s::kLabelPrefix) + "/env-before"; }

}  // namespace

// Returns a reference into the tree, so calls nest to walk down a path and create the missing
// levels on the way.
json::Value& object(json::Value& map, const std::string& key) {
  json::Value& v = map[key];
  if (!v.is_object()) v = json::Value::EmptyObject();
  return v;
}

// The path down to the pod spec is created if missing, even when the result is nullptr. The
// pointer leads into the tree, so edits through it change the deployment.
json::Value* containerOf(json::Value& deployment) {
  json::Value& spec = object(object(object(deployment, "spec"), "template"), "spec");
  json::Value& containers = spec["containers"];
  if (!containers.is_array() || containers.as_array().empty() ||
      !containers.as_array()[0].is_object())
    return nullptr;
  return &containers.as_array()[0];
}

base::Result<void> changeEnv(json::Value& deployment, const Overrides& overrides,
                             const SecretKeys& from_secret) {
  json::Value* container = containerOf(deployment);
  if (container == nullptr) return model::Errorf("[%s] has no container", k8s::Name(deployment));
  base::Time now = base::Now();
  // With a zero offset the time is written in UTC, whatever the zone of the machine.
  now.offset_seconds = 0;
  object(object(object(object(deployment, "spec"), "template"), "metadata"),
         "annotations")[restartedKey()] = json::Value(base::FormatRfc3339(now));
  // A plain restart ends here: the new annotation is enough for a rollout, and neither env nor a
  // saved copy is touched.
  if (overrides.empty()) return base::Ok();
  const json::Value* env = container->Find("env");
  // Null stands for "no env list", which restoreEnv tells apart from an empty one.
  json::Value current = env != nullptr && env->is_array() ? *env : json::Value();
  json::Value& annotations = object(object(deployment, "metadata"), "annotations");
  // Saved only once. If A=1 is overridden to 2 and later to 3, the annotation still holds A=1;
  // saving again would make 2 the value to restore.
  if (annotations.Find(envBeforeKey()) == nullptr)
    annotations[envBeforeKey()] = json::Value(json::Write(current));
  json::Array next;
  if (current.is_array()) {
    for (const auto& entry : current.as_array()) {
      const json::Value* name = entry.is_object() ? entry.Find("name") : nullptr;
      // Drops every overridden name, whether it gets a new value or goes away. From A=1, B=2, C=3
      // with A set to 9 and B to nullopt, C stays and A is appended: C=3, A=9.
      if (name != nullptr && name->is_string() && overrides.count(name->as_string())) continue;
      next.push_back(entry);
    }
  }
  for (const auto& [name, value] : overrides) {
    if (!value) continue;
    // The clear value in the overrides is not written in this case. A name found only in
    // from_secret has no effect, as the loop runs over the overrides.
    if (auto ref = from_secret.find(name); ref != from_secret.end()) {
      json::Object key{{"name", json::Value(ref->second.first)},
                       {"key", json::Value(ref->second.second)}};
      next.push_back(json::Object{
          {"name", json::Value(name)},
          {"valueFrom", json::Value(json::Object{{"secretKeyRef", json::Value(std::move(key))}})}});
    } else {
      next.push_back(json::Object{{"name", json::Value(name)}, {"value", json::Value(*value)}});
    }
  }
  (*container)["env"] = json::Value(std::move(next));
  return base::Ok();
}

// The annotation is erased only after the saved text has parsed and a container is found, so a
// false result leaves the saved env in place.
bool restoreEnv(json::Value& deployment) {
  const json::Value* metadata = deployment.Find("metadata");
  const json::Value* annotations = metadata != nullptr ? metadata->Find("annotations") : nullptr;
  const json::Value* saved = annotations != nullptr ? annotations->Find(envBeforeKey()) : nullptr;
  if (saved == nullptr || !saved->is_string()) return false;
  auto list = json::Parse(saved->as_string());
  if (!list.ok() || !(list->is_array() || list->is_null())) return false;
  json::Value* container = containerOf(deployment);
  if (container == nullptr) return false;
  // `saved` points into the entry erased here; from now on only the parsed copy in `list` is used.
  deployment["metadata"]["annotations"].as_object().erase(envBeforeKey());
  if (list->is_null()) {
    container->as_object().erase("env");
  } else {
    (*container)["env"] = *list;
  }
  return true;
}

base::Result<void> Cluster::replace(const base::Context& ctx, json::Value deployment,
                                    const std::string& name) const {
  // The status belongs to the cluster. Without a resourceVersion the replace is unconditional, so
  // an update since the read, such as a controller's status change, does not make it fail as a
  // conflict.
  deployment.as_object().erase("status");
  if (json::Value* metadata = &deployment["metadata"]; metadata->is_object())
    metadata->as_object().erase("resourceVersion");
  Prepared p = Kubectl(ctx, {"replace", "-f", "-"});
  // On standard input only: the tree may hold the values of secrets.
  std::string failure = fed(p, json::Write(deployment));
  if (!failure.empty())
    return model::Errorf("cannot restart [%s]: kubectl replace failed (%v)", name, failure);
  return base::Ok();
}

base::Result<void> Cluster::Restart(const base::Context& ctx, const std::string& deployment,
                                    const Overrides& overrides,
                                    const SecretKeys& from_secret) const {
  Captured answer = kubectl(ctx, {"get", "deployment", deployment, "-o", "json"});
  // Starts as an error so that a failed command, text that does not parse and a tree that is no
  // map all end in the one message below.
  base::Result<json::Value> tree = base::Error("");
  if (answer.ok) tree = json::Parse(answer.text);
  if (!answer.ok || !tree.ok() || !tree->is_object())
    return model::Errorf("cannot restart [%s]: %s", deployment, cut(answer.text, kCut));
  TRY(changeEnv(*tree, overrides, from_secret));
  return replace(ctx, std::move(*tree), deployment);
}

WithError<std::vector<std::string>> Cluster::RestoreEnv(const base::Context& ctx) const {
  Captured answer = kubectl(ctx, {"get", "deployments", "-o", "json"});
  base::Result<json::Value> list = base::Error("");
  if (answer.ok) list = json::Parse(answer.text);
  // An answer without "items" counts as no deployments; "items" that is not a list is an error.
  const json::Value* items = list.ok() ? field(&*list, "items") : nullptr;
  if (!answer.ok || !list.ok() || !list->is_object() || (items != nullptr && !items->is_array()))
    return {{},
            model::Errorf("cannot see the services of the cluster %s: %s", Name,
                          cut(answer.text, kCut))};
  WithError<std::vector<std::string>> restored;
  if (items == nullptr) return restored;
  // Each deployment is a copy, since restoreEnv edits it and replace takes it over.
  for (json::Value deployment : items->as_array()) {
    if (!deployment.is_object() || !restoreEnv(deployment)) continue;
    // Read before the move below empties the tree.
    std::string name = k8s::Name(deployment);
    if (auto wrote = replace(ctx, std::move(deployment), name); !wrote.ok()) {
      // Stops at the first failed write. The names restored so far are returned along with the
      // error, and those deployments stay restored.
      restored.error = wrote.error();
      return restored;
    }
    restored.value.push_back(name);
  }
  return restored;
}

}  // namespace morlisk::execx
