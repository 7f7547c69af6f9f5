#include "agent/body.h"

#include "base/format.h"
#include "base/text.h"

namespace morlisk::agent {

std::string BodyText(std::string_view bytes) {
  // A NUL marks bytes even where it would be valid UTF-8.
  if (base::ValidUtf8(bytes) && bytes.find('\0') == std::string_view::npos) {
    return std::string(bytes);
  }
  return "base64:" + base::Base64Encode(bytes);
}

base::Result<std::string> BodyBytes(std::string_view text) {
  if (text.substr(0, 7) == "base64:") {
    auto bytes = base::Base64Decode(text.substr(7));
    if (!bytes.ok()) return base::Errorf("the body is not valid Base64: %v", bytes.error());
    return *bytes;
  }
  return std::string(text);
}

}  // namespace morlisk::agent
