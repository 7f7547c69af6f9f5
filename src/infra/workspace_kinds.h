// Kinds that come from the workspace's `infra` section: an override of a built-in kind
// (`custom`, which may change only the image and the memory) and a kind that only the workspace
// declares (`own`: one container with a Service).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "infra/capability.h"
#include "model/records.h"
#include "model/workspace.h"

namespace morlisk::infra {

inline constexpr char kOwnDefaultMemory[] = "512Mi";

// A built-in kind (or its variant) with the workspace's settings over it. It answers no
// optional interface itself: As looks through it to the kind inside.
class custom final : public Capability, public Wrapper {
 public:
  custom(std::shared_ptr<const Capability> kind, model::InfraSpec spec)
      : kind_(std::move(kind)), spec_(std::move(spec)) {}

  std::string Name() const override { return kind_->Name(); }
  Texts OutputNames() const override { return kind_->OutputNames(); }
  StringMap Outputs(const std::string& service, const std::string& database) const override {
    return kind_->Outputs(service, database);
  }
  // The inner kind's objects with the image (and pull secret) and memory of the entry put into
  // the first Deployment's first container.
  std::vector<json::Value> Resources(const Texts& contents) const override;
  std::shared_ptr<const Capability> Inner() const override { return kind_; }

  const model::InfraSpec& Spec() const { return spec_; }

 private:
  std::shared_ptr<const Capability> kind_;
  model::InfraSpec spec_;
};

// A kind that only the workspace declares.
class own final : public Capability, public Preparer {
 public:
  own(std::string name, std::string dir, model::InfraSpec spec)
      : name_(std::move(name)), dir_(std::move(dir)), spec_(std::move(spec)) {}

  std::string Name() const override { return name_; }
  Texts OutputNames() const override { return {"host", "port", "url"}; }
  StringMap Outputs(const std::string& service, const std::string& database) const override;
  // A ConfigMap of its files (when it has some), a Deployment and a Service.
  std::vector<json::Value> Resources(const Texts& contents) const override;
  base::Result<void> Prepare(Agent& agent, const Flow& flow) const override;

  const std::string& Dir() const { return dir_; }
  const model::InfraSpec& Spec() const { return spec_; }
  // The path on disk of a file's source path (written with "/", from the workspace folder).
  std::string file(const std::string& source) const;
  // Whether the source path, links resolved, stays inside the workspace folder: a workspace may
  // come from a team's repository, and its files end up in the cluster.
  bool inside(const std::string& source) const;
  // The content of a source file; fails when it lies outside the workspace folder or cannot be
  // read.
  base::Result<std::string> read(const std::string& source) const;

 private:
  std::string name_;
  std::string dir_;
  model::InfraSpec spec_;
};

// The limit on the total size of an own kind's files (900 KB of 1,024 bytes).
inline constexpr int64_t kOwnFilesLimit = 921600;

// Validation of the workspace's whole `infra` section, one message per problem, each beginning
// with "infra.<name>: ": an override may change only the image and the memory; an own kind
// needs an image, valid ports, an HTTP health path and readable files of limited size.
Texts Check(const model::LoadedWorkspace& ws);

}  // namespace morlisk::infra
