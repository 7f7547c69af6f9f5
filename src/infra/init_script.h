// The objects of a SQL database kind whose image runs the scripts of
// /docker-entrypoint-initdb.d at its first start: the ConfigMap "<kind>-init" with the script
// that creates the flow's databases, the Deployment that mounts it, and the Service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"

namespace morlisk::infra {

inline constexpr char kInitScriptKey[] = "00-databases.sql";

std::vector<json::Value> withInitScript(const std::string& kind, int64_t port,
                                        json::Value container, const std::string& sql);

}  // namespace morlisk::infra
