// What the engine does with a flow's rendered objects before it applies them: the values that
// name secrets moved into the Secret "morlisk-secrets", and the memory that the flow asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "render/render.h"

namespace morlisk::render {

// The name of the volume through which pods read moved files.
inline constexpr char kSecretFilesVolume[] = "secret-files";

// Moves every env value and mounted file text that names a secret out of the objects, which
// then refer to the Secret "morlisk-secrets"; gives the Secret's entries ("<Deployment>.<VAR>",
// "<Deployment>-files.<key>") with the texts as they were. Pods that now read secrets are
// marked with the stamp. Changes the objects in place.
StringMap TakeSecrets(Objects& objects, const std::string& stamp);

// The file part of TakeSecrets for one container of a Deployment; whether a file moved.
bool takeFiles(k8s::Value& deployment, k8s::Value& container, k8s::Value* data, StringMap& result);

// The memory limits of every container of the objects' Deployments, in bytes.
int64_t Memory(const Objects& objects);

// A Kubernetes quantity ("512Mi", "1.5Gi", "100k", "1e9", "500m") in whole bytes, and whether
// it could be read; a negative or unreadable text gives (0, false). Beyond the 64-bit range it
// gives the largest number.
std::pair<int64_t, bool> Bytes(std::string_view text);

}  // namespace morlisk::render
