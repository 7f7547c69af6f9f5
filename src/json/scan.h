// Reading JSON text by its strings and brackets alone, for finding where a value ends inside a
// longer text before the value is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace morlisk::json {

// The reading state, taken one character at a time: inside a string or not, just after a
// backslash there, and how many brackets opened outside strings are not closed yet (negative
// when more were closed than opened).
struct Nesting {
  bool in_string = false;
  bool escape = false;
  int depth = 0;

  void Take(char c) {
    if (escape) {
      escape = false;
    } else if (in_string) {
      if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
};

// The offset just past the string, object or array whose first character stands at `start`, or
// npos when the text ends before it closes.
inline size_t EndOfValue(std::string_view text, size_t start) {
  Nesting n;
  for (size_t i = start; i < text.size(); ++i) {
    n.Take(text[i]);
    if (n.depth == 0 && !n.in_string) return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace morlisk::json
