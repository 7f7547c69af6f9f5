/*
 * Writes a request back as a shell command line that runs one scenario again. Command collects the
 * words in a fixed order, passing values through quote, and joins them with spaces.
 */
#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "history/records.h"

namespace morlisk::history {

std::string quote(const std::string& word) {
  // Taking unsigned char matters: std::isalnum is undefined for negative values, which bytes above
  // 127 can be as plain char.
  auto bare = [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '=' ||
           c == ':' || c == '@';
  };
  // An empty word needs quotes, or the shell would drop it and the flag before it would take the
  // next word.
  if (!word.empty() && std::all_of(word.begin(), word.end(), bare)) return word;
  // A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped one
  // and reopens them.
  return "'" + base::ReplaceAll(word, "'", "'\\''") + "'";
}

std::string Request::Command(const std::string& flow, const std::string& scenario) const {
  std::vector<std::string> words = {"morlisk", "test"};
  auto add = [&](const char* flag, const std::string& value) {
    words.push_back(flag);
    words.push_back(quote(value));
  };
  // With Together set, the flow argument is not used.
  if (Together) {
    words.push_back("--together");
  } else {
    add("--flow", flow);
  }
  add("--scenario", scenario);
  for (const std::string& e : Local) add("--local", e);
  for (const std::string& e : With) add("--with", e);
  for (const std::string& e : Mock) add("--mock", e);
  // An empty key means the value stands alone: "" with 1.2 gives --tag 1.2, while orders with 1.4
  // gives --tag orders=1.4.
  for (const auto& [k, v] : Tags) add("--tag", k.empty() ? v : k + "=" + v);
  for (const auto& [k, v] : Refs) add("--ref", k.empty() ? v : k + "=" + v);
  if (Reset) words.push_back("--reset");
  return base::Join(words, " ");
}

}  // namespace morlisk::history
