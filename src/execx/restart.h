// Environment restarts: the changes to a Deployment's tree, separate from kubectl so that they
// can be read beside their rules.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "json/value.h"

namespace morlisk::execx {

// Variable name to its new value; nullopt removes the variable.
using Overrides = std::map<std::string, std::optional<std::string>>;
// Variable name to the Secret and key that hold its new value, for values that must not stand
// in the Deployment in clear.
using SecretKeys = std::map<std::string, std::pair<std::string, std::string>>;

// The map under `key`, made (replacing whatever was there) when the key holds no map.
json::Value& object(json::Value& map, const std::string& key);
// The first container of the pod template, or nullptr.
json::Value* containerOf(json::Value& deployment);
// Marks the pod template restarted and applies the overrides to the first container's env,
// saving the env from before the first override. A variable of `from_secret` reads its value
// from that Secret's key instead.
base::Result<void> changeEnv(json::Value& deployment, const Overrides& overrides,
                             const SecretKeys& from_secret = {});
// Puts a saved env back; whether it did.
bool restoreEnv(json::Value& deployment);

}  // namespace morlisk::execx
