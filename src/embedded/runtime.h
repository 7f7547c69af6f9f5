// The in-cluster agent program that travels inside the tool, gzip-compressed.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace morlisk::embedded {

// The agent program, decompressed: nullopt when the tool carries none, an error when what it
// carries does not decompress.
base::Result<std::optional<std::string>> Runtime();

// Decompresses one gzip stream; fails on a damaged or cut stream and past `limit` bytes.
base::Result<std::string> Gunzip(std::string_view data, size_t limit);

}  // namespace morlisk::embedded
