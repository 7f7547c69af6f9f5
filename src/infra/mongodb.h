// The mongodb kind: a MongoDB server run as a one-member replica set (which transactions and
// change streams need), with no user and no password.
#pragma once

#include <string>
#include <vector>

#include "infra/capability.h"

namespace morlisk::infra {

// The startup probe's script: it starts the replica set, and succeeds once the member is
// primary.
inline constexpr char kMongoInitScript[] =
    "try { if (rs.status().myState !== 1) quit(1) } catch (e) {\n"
    "  rs.initiate({ _id: \"rs0\", members: [{ _id: 0, host: \"mongodb:27017\" }] }); quit(1) }";

class mongodb final : public Database, public Container, public Resetter {
 public:
  std::string Name() const override { return "mongodb"; }
  infra::Language Language() const override { return kMongo; }
  Texts OutputNames() const override { return {"database", "host", "port", "url"}; }
  StringMap Outputs(const std::string& service, const std::string& database) const override;
  std::vector<json::Value> Resources(const Texts& contents) const override;
  std::string URL(const std::string& service, const std::string& database) const override;
  Texts Contents(const ServiceList& services) const override;
  // Adds the address of each of the flow's databases.
  base::Result<void> Reset(const Flow& flow, agentapi::ResetRequest& request) const override;
};

}  // namespace morlisk::infra
