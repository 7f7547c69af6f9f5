// Bodies as the protocol carries them: text as it is, bytes as "base64:" and their Base64 form.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace morlisk::agent {

// The text itself, or "base64:" and its bytes when it is not UTF-8 or holds a NUL.
std::string BodyText(std::string_view bytes);
// The same for bytes that the caller gives up: text is moved, not copied.
std::string BodyText(std::string&& bytes);
// The bytes of a body text in either form.
base::Result<std::string> BodyBytes(std::string_view text);

}  // namespace morlisk::agent
