// Text helpers of the scenario language: quoting back long lines, C-style unquoting, Unicode
// lower case, and matching with the fixed RE2 patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"

namespace re2 {
class RE2;
}

namespace morlisk::corvinth {

// Trimmed of Unicode white space at both ends.
inline std::string_view Trim(std::string_view s) {
  // ASCII white space comes off here; what is left for the Unicode trim has a wider byte at
  // one of its ends.
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 &&
                    static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  return base::TrimSpace(s);
}

// Scenario text quoted back in a message: a text longer than 80 bytes becomes its first 77
// bytes (backed off to a whole character) and "...".
std::string Cut80(std::string_view s);

// Undoes the quoting of a double-quoted string literal of the C family; any other escape, or
// a line break inside, fails with "invalid syntax".
base::Result<std::string> Unquote(std::string_view quoted);

// Unicode simple lower case; bytes that are no UTF-8 stay as they are.
std::string Lower(std::string_view s);

// Matches `re` anywhere in `text` (the patterns anchor themselves) and gives the whole match as
// group 0 and every group after it, an unmatched group being empty, and the match bounds.
bool Match(const re2::RE2& re, std::string_view text, std::vector<std::string>* groups = nullptr,
           size_t* start = nullptr, size_t* end = nullptr);

// The blanks that \s stands for in the fixed patterns.
inline bool IsPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Compiles a fixed pattern; a fixed pattern that does not compile is a programming error.
const re2::RE2* Compile(std::string_view pattern);

}  // namespace morlisk::corvinth
