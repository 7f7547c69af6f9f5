// Reading kubectl's JSON output: record fields match the Kubernetes keys without regard to
// case, every other key is ignored, and a missing or mistyped value reads as empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace morlisk::execx {

// The member of an object whose key equals `key` without regard to ASCII case (an exact match
// wins); nullptr when absent, null, or when `v` is no object.
const json::Value* field(const json::Value* v, std::string_view key);
// A text value, or empty text.
std::string textOf(const json::Value* v);
// A whole number, or 0.
int64_t intOf(const json::Value* v);

}  // namespace morlisk::execx
