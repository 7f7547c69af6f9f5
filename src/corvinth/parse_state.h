// The state of one parse, shared by the line pass, the tags, the step placement and the
// variable check.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "corvinth/file.h"
#include "corvinth/multiline.h"
#include "corvinth/parser.h"

namespace morlisk::corvinth {

// The tags of a tag line (trimmed), added to `tags` with their line; false, adding none, when
// the line is not made of tags only (and maybe a comment). `by_pattern` reads the line with the
// patterns that the hand reading follows, for the test that keeps the two alike.
bool readTags(std::string_view trimmed, int line, std::vector<Tag>& tags, bool by_pattern = false);

class parser {
 public:
  parser(std::string_view path, const ParseOptions& options);

  // The passes, in the order Parse runs them.
  std::vector<source> expand(const std::vector<std::string_view>& lines);
  void lines(const std::vector<source>& sources);
  void endScenario();
  void releaseTags();
  void fileTags();
  void scenarioTags();
  void checkVars();
  void dependencies();

  void errAt(int line, std::string msg);
  void warnAt(int line, std::string msg);

  File file;
  // The scenarios ended so far; they become the file's scenarios at the end.
  std::vector<Scenario> scenarios;
  std::vector<Diagnostic> diags;

 private:
  enum class Where { kBeforeFlow, kBeforeScenario, kSetup, kWhen, kThen };
  struct Target {
    Where where;
    int role;
  };

  void hooks(int n, std::string_view message, int line);
  void scenario(std::string name, int line, int row);
  int instruction(int line, std::string_view trimmed, const std::vector<source>& sources,
                  size_t next);
  base::Result<Target> place(std::string_view keyword, std::string_view trimmed);
  base::Result<void> fits(Step& step, std::string_view keyword, bool negated) const;
  base::Result<void> load(Step& step) const;
  // A fresh step at the end of the target's list (or its When).
  Step& slot(const Target& target);
  void rows(const std::vector<std::string_view>& lines, size_t block, size_t examples,
            size_t table_end, std::vector<source>& out);
  Duration duration(const Tag& tag);
  Duration settle(const Tag& tag);
  std::vector<std::string> vars(Step& step, std::vector<std::string> known);
  void record(int line, bool warning, std::string msg);

  std::string root_;
  // The lines that Examples rows made, which the sources point into.
  std::deque<std::string> made_;
  int section_ = 0;
  std::vector<Tag> pending_;
  std::optional<Scenario> current_;
  // The line of the first scenario of each name, so that a duplicate is told once.
  std::unordered_map<std::string, int> first_;
  // The Examples row that diagnostics get while a pass after the line pass works on one
  // scenario; -1 outside such a pass.
  int row_ = -1;
};

}  // namespace morlisk::corvinth
