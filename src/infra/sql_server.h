// What the SQL server kinds share: a database per service that requires it, reached as the user
// "morlisk" with the database password setting, and a reset that names each of the flow's
// databases. Each kind gives its Service's name and port, the scheme of its addresses and the
// form of its JDBC address.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "infra/capability.h"

namespace morlisk::infra {

class sqlServer : public Database, public Container, public Resetter {
 public:
  static constexpr char kUser[] = "morlisk";

  infra::Language Language() const override { return kSQL; }
  Texts OutputNames() const override {
    return {"database", "host", "jdbcUrl", "password", "port", "url", "username"};
  }
  StringMap Outputs(const std::string& service, const std::string& database) const override;
  std::string URL(const std::string& service, const std::string& database) const override;
  Texts Contents(const ServiceList& services) const override;
  // Adds the address of each of the flow's databases.
  base::Result<void> Reset(const Flow& flow, agentapi::ResetRequest& request) const override;

 protected:
  // The Service's name, which is also the kind's, its port, and the scheme of the agent's
  // addresses.
  sqlServer(std::string host, int64_t port, std::string scheme)
      : host_(std::move(host)), port_(port), scheme_(std::move(scheme)) {}

  virtual std::string jdbcURL(const std::string& database) const = 0;

 private:
  const std::string host_;
  const int64_t port_;
  const std::string scheme_;
};

}  // namespace morlisk::infra
