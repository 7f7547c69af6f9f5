// The work folder ".morlisk" of a workspace: run history, git checkouts and one folder per flow
// live below it, and its ".gitignore" keeps all of it out of commits.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace morlisk::model {

// The path of the work folder of `root` joined with `parts`, made with every folder above it.
// The work folder's ".gitignore" is written when it is missing, never rewritten. Several
// threads may call it at once.
base::Result<std::string> WorkDir(const std::string& root,
                                  const std::vector<std::string>& parts = {});

}  // namespace morlisk::model
