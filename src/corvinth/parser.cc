/*
 * Turns the text of a scenario file into a File and a list of diagnostics. Examples tables are
 * first expanded into plain copies of their scenario, a line pass then builds scenarios one at a
 * time, and later passes work on the finished ones. Problems are recorded and parsing goes on, so
 * one run can report many. Lines travel as views into the normalized text or into strings the
 * parser keeps, so both must outlive the passes.
 */
#include "corvinth/parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "corvinth/parse_state.h"
#include "corvinth/text.h"

namespace morlisk::corvinth {
namespace {

// The lines are views into `text`, without their line ends. Text after the last line end is a line
// too, even when empty: "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// What one Examples table may make of its scenario, all rows together.
constexpr size_t kMaxTableLines = 100'000;
// 16 << 20 is 16,777,216 bytes of filled-in text; the message shifts it back to show 16.
constexpr size_t kMaxTableBytes = 16 << 20;

std::string tableTooLarge() {
  return base::Format(
      "this Examples table makes more than %d lines or %d MB of scenarios: split it into "
      "smaller tables",
      kMaxTableLines, kMaxTableBytes >> 20);
}

// Every "<column>" of the line replaced by the row's cell, in one pass from left to right;
// the filling stops once the text is longer than `limit`.
std::string Fill(std::string_view line, const std::vector<std::string>& columns,
                 const std::vector<std::string>& cells, size_t limit) {
  std::string out;
  out.reserve(std::min(line.size(), limit));
  // The limit is tested before each piece, so the result may pass it by up to one cell or
  // character. A result longer than `limit` is how the caller learns that the filling was cut
  // short.
  for (size_t i = 0; i < line.size() && out.size() <= limit;) {
    bool replaced = false;
    if (line[i] == '<') {
      for (size_t c = 0; c < columns.size(); ++c) {
        const std::string& col = columns[c];
        // The ">" must follow the name directly, so with columns "id" and "id2" the text "<id2>"
        // passes over the first and takes the second.
        if (line.substr(i + 1).starts_with(col) && i + 1 + col.size() < line.size() &&
            line[i + 1 + col.size()] == '>') {
          // The cell goes straight to the output and is not scanned again, so a cell that itself
          // holds "<id>" stays as written.
          out += cells[c];
          i += col.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += line[i++];
  }
  return out;
}

}  // namespace

namespace {

// These two sets mirror [A-Za-z_] and [\w-] in the patterns below. Change both sides together, or
// a tag name would be read differently depending on whether its line is ASCII.
bool IsTagStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsTagChar(char c) { return IsTagStart(c) || (c >= '0' && c <= '9') || c == '-'; }

// The tags of a tag line by the patterns, for text that is not ASCII.
bool TagsByPattern(std::string_view t, int line, std::vector<Tag>& tags) {
  static const re2::RE2& tag_line =
      *Compile(R"re(^(@[A-Za-z_][\w-]*(\(\s*'[^']*'\s*\))?\s*)+(#.*)?$)re");
  static const re2::RE2& tag = *Compile(R"re(@([A-Za-z_][\w-]*)(?:\(\s*'([^']*)'\s*\))?)re");
  re2::StringPiece m[4];
  re2::StringPiece input(t.data(), t.size());
  if (!tag_line.Match(input, 0, input.size(), re2::RE2::ANCHOR_BOTH, m, 4)) return false;
  std::string_view text = t;
  // Group 3 is the comment. It is cut off before the tags are collected, so "@a @b # @c" gives a
  // and b only.
  if (m[3].data() != nullptr) text = t.substr(0, static_cast<size_t>(m[3].data() - t.data()));
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece g[3];
  size_t pos = 0;
  while (pos < rest.size() && tag.Match(rest, pos, rest.size(), re2::RE2::UNANCHORED, g, 3)) {
    tags.push_back(Tag{std::string(g[1]), g[2].data() ? std::string(g[2]) : "", line});
    pos = static_cast<size_t>(g[0].data() - rest.data()) + g[0].size();
  }
  return true;
}

}  // namespace

bool readTags(std::string_view t, int line, std::vector<Tag>& tags, bool by_pattern) {
  bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return (c & 0x80) == 0; });
  if (by_pattern || !ascii) return TagsByPattern(t, line, tags);
  // Each tag is @name, maybe ('text') with blanks inside the brackets, and blanks after it;
  // a comment may end the line.
  size_t first = tags.size();
  size_t i = 0;
  auto blanks = [&] {
    while (i < t.size() && IsPatternSpace(t[i])) ++i;
  };
  // `tags` may already hold the tags of earlier lines, so only those added by this call are
  // dropped. For "@a x", a is added first and removed again when x turns out not to be a tag.
  auto refuse = [&] {
    tags.resize(first);
    return false;
  };
  do {
    if (i >= t.size() || t[i] != '@' || i + 1 >= t.size() || !IsTagStart(t[i + 1])) {
      return refuse();
    }
    size_t name = ++i;
    while (i < t.size() && IsTagChar(t[i])) ++i;
    Tag tag{std::string(t.substr(name, i - name)), "", line};
    if (i < t.size() && t[i] == '(') {
      ++i;
      blanks();
      if (i >= t.size() || t[i] != '\'') return refuse();
      // The argument runs to the next quote, with no escapes, so it may hold ")", "#" or "@".
      size_t close = t.find('\'', i + 1);
      if (close == std::string_view::npos) return refuse();
      tag.Arg = std::string(t.substr(i + 1, close - i - 1));
      i = close + 1;
      blanks();
      if (i >= t.size() || t[i] != ')') return refuse();
      ++i;
    }
    tags.push_back(std::move(tag));
    blanks();
  } while (i < t.size() && t[i] != '#');
  // A comment runs to the end of the line.
  if (t.find('\n', i) != std::string_view::npos) return refuse();
  return true;
}

parser::parser(std::string_view path, const ParseOptions& options) {
  file.Path = std::string(path);
  root_ = options.root.empty() ? base::DirName(path) : options.root;
}

// The row comes from the pass at work if it has set one, else from the open scenario, else it is
// 0. `distinct` later uses it to tell whether one row or several raised the same message.
void parser::record(int line, bool warning, std::string msg) {
  int row = row_ >= 0 ? row_ : current_ ? current_->Row : 0;
  diags.push_back(Diagnostic{
      .File = file.Path, .Line = line, .Warning = warning, .Msg = std::move(msg), .row = row});
}

void parser::errAt(int line, std::string msg) { record(line, false, std::move(msg)); }
void parser::warnAt(int line, std::string msg) { record(line, true, std::move(msg)); }

// `done` is the first line not yet dealt with: what lies before it was handed on, expanded or
// dropped. Lines of a block with a table reach the output only through `rows`, while lines outside
// such blocks keep their text and number.
std::vector<source> parser::expand(const std::vector<std::string_view>& lines) {
  std::vector<source> out;
  out.reserve(lines.size() + 1);
  auto hand_on = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      out.push_back(source{lines[k], static_cast<int>(k) + 1, 0});
    }
  };
  constexpr size_t kNoBlock = static_cast<size_t>(-1);
  size_t done = 0;
  // The start of the latest scenario block that no Examples: line has used yet.
  size_t block = kNoBlock;
  for (size_t p = 0; p < lines.size();) {
    std::string_view t = Trim(lines[p]);
    if (t.starts_with("Scenario:")) {
      // Tag lines directly above the scenario belong to its block, so each copy carries them.
      // Stopping at `done` keeps the block from reaching back into lines already dealt with.
      size_t b = p;
      while (b > done && Trim(lines[b - 1]).starts_with("@")) --b;
      block = b;
      ++p;
      continue;
    }
    if (t != "Examples:") {
      ++p;
      continue;
    }
    if (block == kNoBlock) {
      errAt(static_cast<int>(p) + 1, "'Examples:' goes at the end of a scenario");
      hand_on(done, p);
      done = ++p;
      continue;
    }
    // Blank and comment lines count as table lines, so the table runs to the first line of another
    // kind.
    size_t end = p + 1;
    while (end < lines.size() && tableLine(lines[end])) ++end;
    hand_on(done, block);
    rows(lines, block, p, end, out);
    // Where the table stood, so that tags pending there are released.
    out.push_back(source{"", static_cast<int>(end > p + 1 ? end : p + 1), 0});
    done = p = end;
    // The block is used up, so a second "Examples:" without a new scenario is reported as
    // misplaced.
    block = kNoBlock;
  }
  hand_on(done, lines.size());
  return out;
}

// The first row line names the columns, and each later one makes a copy of the lines from `block`
// up to `examples`. A copy is built aside in `row` and joins `out` only when complete, so the size
// limit never leaves half a scenario there; copies made before the limit was hit stay.
void parser::rows(const std::vector<std::string_view>& lines, size_t block, size_t examples,
                  size_t table_end, std::vector<source>& out) {
  std::vector<std::string> columns;
  bool header = false;
  int made = 0;
  size_t made_lines = 0;
  size_t made_bytes = 0;
  bool too_large = false;
  for (size_t r = examples + 1; r < table_end; ++r) {
    if (!rowLine(lines[r])) continue;
    std::vector<std::string> cells = cellsOf(lines[r]);
    if (!header) {
      columns = std::move(cells);
      header = true;
      continue;
    }
    // Fill looks up cells by column index, so a row of another length must not reach it. Only that
    // row is left out.
    if (cells.size() != columns.size()) {
      errAt(static_cast<int>(r) + 1,
            base::Format("this row has %d value(s) and the table has %d column(s)", cells.size(),
                         columns.size()));
      continue;
    }
    // A short table of long rows over a long scenario would otherwise make more steps than
    // anyone can run.
    made_lines += examples - block;
    too_large = made_lines > kMaxTableLines;
    if (too_large) break;
    std::vector<source> row;
    for (size_t k = block; k < examples && made_bytes <= kMaxTableBytes; ++k) {
      std::string text = Fill(lines[k], columns, cells, kMaxTableBytes - made_bytes);
      // A scenario line that the filling left unchanged would give every row the same name, a
      // duplicate. So the cells are added: "Scenario: Pay" with cells 7 and EUR becomes "Scenario:
      // Pay (7, EUR)".
      if (text == lines[k] && Trim(text).starts_with("Scenario:")) {
        text += " (" + base::Join(cells, ", ") + ")";
      }
      made_bytes += text.size();
      // The source views the string kept in `made_`. A deque leaves its elements in place when it
      // grows at the end; a vector could move them and leave the views dangling. `line` points to
      // the scenario's own line and `row` to the table's.
      row.push_back(source{made_.emplace_back(std::move(text)), static_cast<int>(k) + 1,
                           static_cast<int>(r) + 1});
    }
    too_large = made_bytes > kMaxTableBytes;
    if (too_large) break;
    std::move(row.begin(), row.end(), std::back_inserter(out));
    ++made;
  }
  if (too_large) errAt(static_cast<int>(examples) + 1, tableTooLarge());
  if (made == 0) {
    if (!too_large) {
      errAt(static_cast<int>(examples) + 1,
            "Examples needs a table: a line with the names, | id | name |, and one for each "
            "time the scenario runs");
    }
    // With no copy made, the scenario goes on as written, so that its own lines are still parsed
    // and checked.
    for (size_t k = block; k < examples; ++k) {
      out.push_back(source{lines[k], static_cast<int>(k) + 1, 0});
    }
  }
}

void parser::lines(const std::vector<source>& sources) {
  for (size_t i = 0; i < sources.size(); ++i) {
    const source& s = sources[i];
    std::string_view t = Trim(s.text);
    // Comments are skipped before the blank check, so a comment between tags and their scenario
    // keeps the tags pending, while a blank line releases them.
    if (t.starts_with("#")) continue;
    if (t.empty()) {
      releaseTags();
      continue;
    }
    // A line that starts with "@" but is not made of tags falls through and is treated as an
    // instruction.
    if (t.starts_with("@") && readTags(t, s.line, pending_)) continue;
    if (t == "Before Flow:") {
      hooks(1, "'Before Flow:' must come once, before 'Before Scenario:' and the scenarios",
            s.line);
    } else if (t == "Before Scenario:") {
      hooks(2, "'Before Scenario:' must come once, before the scenarios", s.line);
    } else if (t.starts_with("Scenario:")) {
      scenario(std::string(Trim(t.substr(9))), s.line, s.row);
    } else {
      // The instruction may use up following lines; the count it returns is skipped here, on top
      // of the loop's own step.
      i += static_cast<size_t>(instruction(s.line, t, sources, i + 1));
    }
  }
}

// `section_` is 0 at the start, 1 and 2 after the two hook headings and 3 from the first scenario
// on, so a repeated or late heading finds it at `n` or higher. It is set even after an error: a
// late "Before Flow:" takes it back to 1, and a "Before Scenario:" after that is not reported as
// well.
void parser::hooks(int n, std::string_view message, int line) {
  endScenario();
  releaseTags();
  if (section_ >= n) errAt(line, std::string(message));
  section_ = n;
}

void parser::scenario(std::string name, int line, int row) {
  // Must come before `current_` is replaced, or the scenario still open would be lost.
  endScenario();
  section_ = 3;
  current_ = Scenario{};
  current_->Name = name;
  current_->Line = line;
  current_->Row = row;
  current_->Tags = std::move(pending_);
  pending_.clear();
  // Recorded with the new scenario current, so that a name made by one Examples row breaks
  // only that row's scenario.
  if (name.empty()) errAt(line, "scenario name is empty");
  // The first line stays on record when the name is already known, so every later duplicate refers
  // to that one.
  auto [first, fresh] = first_.try_emplace(name, line);
  if (fresh) return;
  if (row > 0 && first->second == line) {
    errAt(row, base::Format("two rows make the same scenario name '%s'", name));
  } else {
    errAt(line,
          base::Format("duplicate scenario name '%s' (first at line %d)", name, first->second));
  }
}

// Does nothing when no scenario is open, so callers need not check. The errors are recorded before
// `current_` is moved away and reset, because `record` takes the row from it.
void parser::endScenario() {
  if (!current_) return;
  const Scenario& sc = *current_;
  if (sc.Stages.empty() || !sc.Stages.front().When) {
    errAt(sc.Line, base::Format("scenario '%s' has no When", sc.Name));
  } else if (!sc.Stages.back().When && !sc.Stages.back().Setup.empty()) {
    errAt(sc.Stages.back().Setup.front().Line,
          "this line comes after the last When: it would do nothing");
  }
  scenarios.push_back(std::move(*current_));
  current_.reset();
}

// Keeps the first of the diagnostics that agree in line, kind and text, in their order. A fault in
// a scenario line repeats for each Examples row; if rows 8 and 9 both raise it, one entry remains
// with row 0, tied to no single row. `seen` holds the index of the kept entry.
std::vector<Diagnostic> distinct(std::vector<Diagnostic> diags) {
  std::vector<Diagnostic> kept;
  kept.reserve(diags.size());
  std::unordered_map<std::string, size_t> seen;
  for (Diagnostic& d : diags) {
    std::string key = base::Format("%d %t ", d.Line, d.Warning) + d.Msg;
    auto [it, fresh] = seen.emplace(std::move(key), kept.size());
    if (fresh) {
      kept.push_back(std::move(d));
    } else if (kept[it->second].row != d.row) {
      kept[it->second].row = 0;
    }
  }
  return kept;
}

std::pair<File, std::vector<Diagnostic>> Parse(std::string_view path, std::string_view text,
                                               const ParseOptions& options) {
  // Editors may begin any text file with a byte order mark.
  std::string normalized = base::ReplaceAll(base::TrimBOM(text), "\r\n", "\n");
  parser p(path, options);
  std::vector<source> sources = p.expand(SplitLines(normalized));
  p.lines(sources);
  // No heading follows the last scenario, so it is closed here; without this it would be missing
  // from the passes below and from the file.
  p.endScenario();
  p.releaseTags();
  p.fileTags();
  p.scenarioTags();
  p.checkVars();
  p.dependencies();
  if (p.scenarios.empty()) p.errAt(1, "the file has no Scenario");
  // Moved out only after the last errAt, since `record` copies the path from `file` into each
  // diagnostic.
  File file = std::move(p.file);
  file.Scenarios.reserve(p.scenarios.size());
  for (Scenario& s : p.scenarios)
    file.Scenarios.push_back(std::make_shared<Scenario>(std::move(s)));
  return {std::move(file), distinct(std::move(p.diags))};
}

std::pair<std::optional<File>, std::vector<Diagnostic>> ParseFile(const std::string& path,
                                                                  const ParseOptions& options) {
  // A link out of the workspace is refused before reading, so that no line of it is quoted.
  auto text = options.root.empty() || base::Within(options.root, path)
                  ? base::ReadRegularFile(path)
                  : base::Result<std::string>(
                        base::Error("a scenario file must stay inside the workspace"));
  if (!text.ok()) {
    Diagnostic d;
    d.File = path;
    d.Line = 0;
    d.Msg = text.error().Text();
    return {std::nullopt, {d}};
  }
  auto [file, diags] = Parse(path, *text, options);
  return {std::move(file), std::move(diags)};
}

}  // namespace morlisk::corvinth
