// The WireMock folder of a service: stub mappings in "mappings" (or, without that folder, JSON
// mappings at the top level) and response bodies in "__files", read into memory and checked,
// since all of it travels to the mock in one ConfigMap.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/result.h"

namespace morlisk::wiremock {

// Everything together must stay within 900 KB.
inline constexpr int64_t kLimitBytes = 900 * 1024;

// The files of a WireMock folder under keys "mappings/<path>" and "__files/<path>" (paths from
// the folder they were found in, with "/"). Only regular files count: symbolic links inside the
// folder are left out, so nothing outside it is read. Fails when there is no mapping, a mapping
// is not JSON of a stub's shape or names a body file that is missing, or the whole is too big.
base::Result<std::map<std::string, std::string>> Read(const std::string& folder);

}  // namespace morlisk::wiremock
