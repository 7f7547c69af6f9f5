// Instructions over several lines: bracket depth outside JSON strings, the words that start
// an instruction's tail, the split of a tail into headers and body, and strict JSON decoding.
// Also the line and cell rules of Examples tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "corvinth/step.h"
#include "json/value.h"

namespace morlisk::corvinth {

// One line handed to the line pass: as written, its 1-based line, and the Examples row line
// that produced it (0 when it was not expanded).
struct source {
  // A view into the text being parsed, or into a line that the parser made and keeps.
  std::string_view text;
  int line = 0;
  int row = 0;
};

// The bracket depth of a text: "{" and "[" outside JSON strings add one, "}" and "]" take one.
int depthOf(std::string_view text);

// The byte position of the first word of `words` that stands outside JSON strings at depth 0,
// after a blank, tab or line end, and is followed by one or the end; -1 when there is none.
// The first byte is never a word start.
int firstWord(std::string_view text, const std::vector<std::string_view>& words);

// Whether a line continues the instruction above it by its leading words.
bool continues(std::string_view line);

// The instruction text joined with the following lines that continue it, and how many it took.
std::pair<std::string, int> joinJSON(std::string_view text, const std::vector<source>& lines,
                                     size_t from);
// The same, writing the joined text to `joined` only when a line was taken: how many were. Also
// gives firstWord of `text` for the tail words, which the joining looks for anyway.
int joinJSON(std::string_view text, const std::vector<source>& lines, size_t from,
             std::string& joined, int* tail_word = nullptr);

// The position of the first tail word ("headers", "with") of a text, as firstWord gives it,
// where the caller already knows it; kTailUnknown to have it looked for.
inline constexpr int kTailUnknown = -2;

// Views into the text that was cut.
struct Tail {
  std::string_view head;
  std::optional<HeaderMap> headers;
  std::string_view with;
};

// Splits an instruction at its first top-level "headers" or "with". On an error the head (and,
// for the expected-with error, the headers) are still given in `tail`.
base::Result<void> cutTail(std::string_view text, Tail& tail, int at = kTailUnknown);

// Exactly one JSON value, numbers kept as their decimal text.
base::Result<json::Value> decodeJSON(std::string_view text);

// The length of the first JSON value of `text` after leading white space (white space
// included), by its brackets and strings only; the value itself is not validated.
size_t jsonExtent(std::string_view text);

// Examples tables: a table line is empty, or begins with "|" or "#" (trimmed); a row line
// begins with "|".
bool tableLine(std::string_view line);
bool rowLine(std::string_view line);
std::vector<std::string> cellsOf(std::string_view line);

}  // namespace morlisk::corvinth
