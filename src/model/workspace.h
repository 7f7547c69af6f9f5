// A loaded workspace: the workspace file's record with every service of its catalog, and the
// queries that the other packages ask of it. Built once by the loader, read-only afterwards,
// so any number of threads may query it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "model/errors.h"
#include "model/records.h"

namespace morlisk::model {

// The name of the pseudo service that stands for the workspace's own topics.
inline constexpr char kWorkspaceTopics[] = "workspace topics";

// One catalog entry with its manifest and the folder it was read from.
struct LoadedService {
  std::string Name;
  // Absolute folder of the service.
  std::string Dir;
  std::shared_ptr<const Service> Manifest;
  // Where the service came from, for people.
  std::string Source;
  // Read from its `path` in the workspace.
  bool FromPath = false;
  // Top folder of the repository checkout, when the service comes from `repo`.
  std::string Repo;
  // For a service read from the workspace: the workspace folder, which its paths may reach
  // but never leave. Empty means the service folder.
  std::string Root;

  // A path written in the manifest as a path on disk. For a repository service the answer
  // never lies outside the checkout, lexically or through a symbolic link: such a path becomes
  // one that never exists, so that reading it fails as not found.
  std::string Resolve(const std::string& path) const;
  // As Resolve, and also never outside Root (else the service folder), every symbolic link
  // followed, for a service that is no checkout: such a path gives one that never exists.
  std::string Confined(const std::string& path) const;
  std::string ConsulName() const;
};

struct LoadedWorkspace {
  // Absolute path of the workspace file.
  std::string File;
  std::shared_ptr<const model::Workspace> Workspace;
  std::map<std::string, std::shared_ptr<const LoadedService>> Services;

  // The catalog keys in byte order.
  std::vector<std::string> Names() const;
  // Fails with "service '%s' is not in the workspace catalog".
  base::Result<std::shared_ptr<const LoadedService>> Service(const std::string& name) const;
  // As Service, but an unknown name stops the program.
  std::shared_ptr<const LoadedService> MustService(const std::string& name) const;
  // The folder of the workspace file.
  std::string Root() const;
  // The first service (in the order of Names) that publishes `a`, with its matching events;
  // a Kafka topic of the workspace's own `topics` gives the pseudo service of Outside().
  // Nothing and an empty list when no one publishes it.
  std::pair<std::shared_ptr<const LoadedService>, std::vector<Event>> Publisher(
      const Address& a) const;
  // The pseudo service "workspace topics", made anew on each call.
  LoadedService Outside() const;
  // The services whose "s3" requirement lists the bucket, in the order of Names.
  std::vector<std::string> BucketOwners(const std::string& bucket) const;
};

}  // namespace morlisk::model
