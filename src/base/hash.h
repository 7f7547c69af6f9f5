// SHA-256 of bytes, as raw bytes or lower-case hex.
#pragma once

#include <string>
#include <string_view>

namespace morlisk::base {

std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

}  // namespace morlisk::base
