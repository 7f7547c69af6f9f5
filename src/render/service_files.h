// The files that a service manifest mounts into its container, read from the service folder
// and filled with the addresses of what the service requires.
#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "model/workspace.h"

namespace morlisk::render {

// Mount path to the file's text with its address placeholders ({{infra.KIND.NAME}},
// {{services.SVC.NAME}}) filled; secret placeholders stay. The first problem ends the call: an
// infrastructure kind or a service that the service requires but that is unknown, a file that
// cannot be read ("%s: files: %v"), or an address that the service does not require.
base::Result<std::map<std::string, std::string>> ServiceFiles(const model::LoadedWorkspace& ws,
                                                              const model::LoadedService& service);

}  // namespace morlisk::render
