/*
 * Answers queries over a loaded catalog and turns manifest paths into paths on disk. Resolve joins
 * and checks a path, and Confined adds a bound for services that have no checkout. Publisher asks
 * the catalog services first and falls back to the pseudo service that Outside builds from the
 * workspace's topics. Nothing here changes the loaded state; results are copies or shared
 * pointers.
 */
#include "model/workspace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"

namespace morlisk::model {

std::string LoadedService::Resolve(const std::string& path) const {
  // Joined by hand: a path that begins with a separator is still taken from Dir.
  std::string joined = base::CleanPath(Dir + "/" + path);
  if (Repo.empty()) return joined;

  std::string repo = base::CleanPath(Repo);
  // Git tracks nothing under a .git folder, so a checkout brings no file of this name along.
  std::string outside = base::CleanPath(repo + "/.git/outside of the repository");
  auto rel = base::RelPath(repo, joined);
  // The lexical test comes first: with the repository /r and the folder /r/svc, "../../x" joins to
  // /x and is refused here, before links are looked at.
  if (!rel.ok() || !base::IsLocalPath(*rel)) return outside;
  // A checkout is outside input: a link inside it may point anywhere, also one that dangles
  // or one above a file that does not exist yet.
  if (!base::Within(repo, joined)) return outside;
  return joined;
}

std::string LoadedService::Confined(const std::string& path) const {
  std::string resolved = Resolve(path);
  // Resolve already keeps a checkout's paths inside it.
  if (!Repo.empty() || base::Within(Root.empty() ? Dir : Root, resolved)) return resolved;
  return base::CleanPath(Dir + "/.git/outside of the service folder");
}

std::string LoadedService::ConsulName() const {
  // A manifest that names no Consul service, or no manifest at all, falls back to the catalog
  // name.
  if (Manifest && !Manifest->Provides.Consul.Name.empty()) return Manifest->Provides.Consul.Name;
  return Name;
}

std::vector<std::string> LoadedWorkspace::Names() const { return SortedKeys(Services); }

base::Result<std::shared_ptr<const LoadedService>> LoadedWorkspace::Service(
    const std::string& name) const {
  auto it = Services.find(name);
  if (it == Services.end()) return Errorf("service '%s' is not in the workspace catalog", name);
  return it->second;
}

std::shared_ptr<const LoadedService> LoadedWorkspace::MustService(const std::string& name) const {
  auto svc = Service(name);
  if (!svc.ok()) {
    std::fprintf(stderr, "%s\n", svc.error().Text().c_str());
    std::abort();
  }
  return *svc;
}

std::string LoadedWorkspace::Root() const { return base::DirName(File); }

std::pair<std::shared_ptr<const LoadedService>, std::vector<Event>> LoadedWorkspace::Publisher(
    const Address& a) const {
  for (const auto& [name, svc] : Services) {
    // Each catalog entry must carry a manifest here; it is read without a check.
    std::vector<Event> events = svc->Manifest->Publishes(a);
    if (!events.empty()) return {svc, std::move(events)};
  }
  // Reached only when no catalog service publishes the address, so a service wins over a workspace
  // topic of the same name.
  if (a.Broker == "kafka" && Workspace && Workspace->Topics.count(a.Name) > 0) {
    auto outside = std::make_shared<const LoadedService>(Outside());
    // Matched before the pointer is moved into the result, and by the same Publishes as for real
    // services.
    std::vector<Event> events = outside->Manifest->Publishes(a);
    return {std::move(outside), std::move(events)};
  }
  return {nullptr, {}};
}

LoadedService LoadedWorkspace::Outside() const {
  auto manifest = std::make_shared<model::Service>();
  if (Workspace) {
    for (const auto& [name, topic] : Workspace->Topics) {
      Event e;
      e.Topic = name;
      e.AsyncAPI = topic.AsyncAPI;
      e.Channel = topic.Channel;
      e.Avro = topic.Avro;
      e.Proto = topic.Proto;
      e.Message = topic.Message;
      e.Registry = topic.Registry;
      manifest->Provides.Events.push_back(std::move(e));
    }
  }
  LoadedService svc;
  svc.Name = kWorkspaceTopics;
  // Contract paths of the workspace's topics are written relative to the workspace file, so
  // Resolve must start from its folder.
  svc.Dir = Root();
  svc.Manifest = std::move(manifest);
  return svc;
}

std::vector<std::string> LoadedWorkspace::BucketOwners(const std::string& bucket) const {
  std::vector<std::string> owners;
  for (const auto& [name, svc] : Services) {
    const auto& infra = svc->Manifest->Requires.Infra;
    auto s3 = infra.find("s3");
    if (s3 == infra.end()) continue;
    const auto& buckets = s3->second.Buckets;
    // A match adds the service once, even if its list repeats the bucket; names are compared
    // exactly, case included.
    if (std::find(buckets.begin(), buckets.end(), bucket) != buckets.end()) {
      owners.push_back(name);
    }
  }
  return owners;
}

}  // namespace morlisk::model
