#include "agent/body.h"

#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::agent {

namespace {

// Whether the bytes are ASCII without a NUL, eight at a time: most bodies are, and the recording
// proxy asks this of every body it keeps.
bool PlainASCII(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  constexpr uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // A byte with its high bit set, or a zero byte.
    if ((w & kHigh) != 0 || ((w - kOnes) & ~w & kHigh) != 0) return false;
  }
  for (; n > 0; ++p, --n) {
    if (*p == '\0' || (static_cast<unsigned char>(*p) & 0x80) != 0) return false;
  }
  return true;
}

}  // namespace

// A NUL marks bytes even where it would be valid UTF-8.
static bool IsText(std::string_view bytes) {
  return PlainASCII(bytes) || (base::ValidUtf8(bytes) && bytes.find('\0') == std::string_view::npos);
}

std::string BodyText(std::string_view bytes) {
  if (IsText(bytes)) return std::string(bytes);
  return "base64:" + base::Base64Encode(bytes);
}

std::string BodyText(std::string&& bytes) {
  if (IsText(bytes)) return std::move(bytes);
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
