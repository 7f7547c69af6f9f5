#include "corvinth/multiline.h"

#include <re2/re2.h>

#include <array>
#include <cassert>

#include "base/format.h"
#include "corvinth/text.h"
#include "json/scan.h"

namespace morlisk::corvinth {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsWordBreak(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The words that start the tail of an instruction.
const std::vector<std::string_view>& tailWords() {
  static const std::vector<std::string_view> words = {"headers", "with"};
  return words;
}

}  // namespace

int depthOf(std::string_view text) {
  // The walk of json::Nesting, with each string skipped whole.
  int depth = 0;
  const char* s = text.data();
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < n; ++i) {
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '"') {
          break;
        }
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return depth;
}

int firstWord(std::string_view text, const std::vector<std::string_view>& words) {
  // The same walk as json::Nesting, by a table of the bytes that count. A word can only start
  // right after a break at depth 0, so the words are looked for at the breaks alone.
  // A backslash outside a string is a byte like any other.
  enum : unsigned char { kOther, kBreak, kQuote, kOpen, kClose };
  static constexpr auto kClass = [] {
    std::array<unsigned char, 256> t{};
    t[' '] = t['\t'] = t['\n'] = kBreak;
    t['"'] = kQuote;
    t['{'] = t['['] = kOpen;
    t['}'] = t[']'] = kClose;
    return t;
  }();
  int depth = 0;
  const char* s = text.data();
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char cls = kClass[static_cast<unsigned char>(s[i])];
    if (cls == kOther) continue;
    if (cls == kBreak) {
      if (depth != 0 || i + 1 >= n) continue;
      std::string_view rest = text.substr(i + 1);
      for (std::string_view w : words) {
        if (w.empty() || w[0] != rest[0]) continue;
        if (rest.starts_with(w) && (rest.size() == w.size() || IsWordBreak(rest[w.size()]))) {
          return static_cast<int>(i + 1);
        }
      }
    } else if (cls == kQuote) {
      // A string holds no word: skip to its end, past its escapes.
      for (++i; i < n; ++i) {
        char c = s[i];
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          break;
        }
      }
    } else if (cls == kOpen) {
      ++depth;
    } else {
      --depth;
    }
  }
  return -1;
}

bool continues(std::string_view line) {
  static const re2::RE2& re =
      *Compile(R"(^\s*(?:headers\s*\{|with\s*[\[{$"]|with\s+raw\s|with\s+exactly\s|and\s*\{)"
               R"(|without\s*\(|as\s*\$|outputs\s+to\s*\())");
  // Most lines start with none of the words: those need no pattern.
  size_t i = 0;
  while (i < line.size() && IsPatternSpace(line[i])) ++i;
  if (i == line.size()) return false;
  char c = line[i];
  if (c != 'h' && c != 'w' && c != 'a' && c != 'o') return false;
  return Match(re, line);
}

int joinJSON(std::string_view text, const std::vector<source>& lines, size_t from,
             std::string& joined, int* tail_word) {
  int depth = 0;
  int at = firstWord(text, tailWords());
  if (tail_word != nullptr) *tail_word = at;
  if (text.find("[MONGO]") != std::string_view::npos) {
    depth = depthOf(text);
  } else if (at >= 0) {
    depth = depthOf(text.substr(static_cast<size_t>(at)));
  }
  int taken = 0;
  // An unclosed bracket takes every remaining line, later scenarios too: the instruction then
  // fails to read, and its error breaks the scenario that holds it.
  for (size_t i = from; i < lines.size(); ++i) {
    std::string_view line = lines[i].text;
    if (depth <= 0 && !continues(line)) break;
    if (taken == 0) joined.assign(text);
    joined += '\n';
    joined += line;
    depth += depthOf(line);
    ++taken;
  }
  return taken;
}

std::pair<std::string, int> joinJSON(std::string_view text, const std::vector<source>& lines,
                                     size_t from) {
  std::string joined;
  int taken = joinJSON(text, lines, from, joined);
  if (taken == 0) joined = std::string(text);
  return {std::move(joined), taken};
}

size_t jsonExtent(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return i;
  char c = text[i];
  if (c == '{' || c == '[' || c == '"') {
    size_t end = json::EndOfValue(text, i);
    return end == std::string_view::npos ? text.size() : end;
  }
  size_t start = i;
  while (i < text.size() && !IsJsonSpace(text[i]) &&
         std::string_view(",:[]{}\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  // A stray bracket or comma is handed to the reader, which names it.
  return i == start ? i + 1 : i;
}

base::Result<json::Value> decodeJSON(std::string_view text) {
  // A text that reads whole is one value with blanks around it; the others are read again by
  // their extent, for the error that names what follows the value.
  auto whole = json::Parse(text);
  if (whole.ok()) return whole;
  size_t n = jsonExtent(text);
  ASSIGN_OR_RETURN(json::Value v, json::Parse(text.substr(0, n)));
  for (char c : text.substr(n)) {
    if (!IsJsonSpace(c)) return base::Error("unexpected text after the JSON value");
  }
  return v;
}

base::Result<void> cutTail(std::string_view text, Tail& tail, int at) {
  tail = Tail{};
  if (at == kTailUnknown) at = firstWord(text, tailWords());
  assert(at == firstWord(text, tailWords()));
  if (at < 0) {
    tail.head = text;
    return base::Ok();
  }
  tail.head = Trim(text.substr(0, static_cast<size_t>(at)));
  std::string_view rest = text.substr(static_cast<size_t>(at));
  if (rest.starts_with("headers")) {
    rest.remove_prefix(7);
    size_t n = jsonExtent(rest);
    auto parsed = json::Parse(rest.substr(0, n));
    if (!parsed.ok()) return base::Errorf("invalid JSON after 'headers': %w", parsed.error());
    if (!parsed->is_object()) {
      return base::Errorf("invalid JSON after 'headers': %w",
                          base::Error("the headers are not a JSON object"));
    }
    HeaderMap headers;
    for (const auto& [name, value] : parsed->as_object()) {
      if (!value.is_string())
        return base::Errorf("the value of header '%s' must be a string", name);
      headers[name] = value.as_string();
    }
    tail.headers = std::move(headers);
    rest = Trim(rest.substr(n));
    if (rest.empty()) return base::Ok();
    if (!rest.starts_with("with")) {
      return base::Errorf("expected 'with' after the headers: %s", Cut80(rest));
    }
  }
  tail.with = Trim(rest.substr(4));
  return base::Ok();
}

bool tableLine(std::string_view line) {
  std::string_view t = Trim(line);
  return t.empty() || t[0] == '|' || t[0] == '#';
}

bool rowLine(std::string_view line) { return Trim(line).starts_with("|"); }

std::vector<std::string> cellsOf(std::string_view line) {
  std::string_view t = Trim(line);
  // Each character with whether it separates cells; "\|" is a bar inside a cell.
  std::vector<std::pair<char, bool>> chars;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '|') {
      chars.emplace_back('|', false);
      ++i;
    } else {
      chars.emplace_back(t[i], t[i] == '|');
    }
  }
  size_t begin = 0, end = chars.size();
  if (end > begin && chars[begin].second) ++begin;
  if (end > begin && chars[end - 1].second) --end;
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = begin; i < end; ++i) {
    if (chars[i].second) {
      cells.emplace_back(Trim(cell));
      cell.clear();
    } else {
      cell += chars[i].first;
    }
  }
  cells.emplace_back(Trim(cell));
  return cells;
}

}  // namespace morlisk::corvinth
