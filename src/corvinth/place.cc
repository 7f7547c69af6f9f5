/*
 * Puts one instruction of a scenario file where it belongs in the File record. `instruction` takes
 * off the keyword, joins JSON that goes on over more lines, asks `place` for the position and role
 * that the current section allows, and gets the new step from `slot`. The step is then filled in
 * place, checked against its keyword by `fits`, and given the content of its data file by `load`.
 * `place` must succeed before `slot` is called, because it prepares the scenario and the stage
 * that `slot` adds to. Problems become diagnostics at the line, and parsing goes on.
 */
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "corvinth/grammar.h"
#include "corvinth/parse_state.h"
#include "corvinth/text.h"

namespace morlisk::corvinth {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kDataLimitMiB = 5;

// The kinds whose matches can be counted. `fits` uses this to allow counts and 'Then not', and to
// refuse the same kinds under 'Wait until', which looks at the present state.
bool Countable(const Step& s) {
  return s.Kind == KindHTTPRequest || s.Kind == KindMessageOut || s.Kind == KindS3Check;
}

}  // namespace

// Decides the position from the section and from how far the last stage has come. Besides
// answering, it creates the scenario and opens stages when they are needed.
base::Result<parser::Target> parser::place(std::string_view keyword, std::string_view trimmed) {
  if (section_ == 0) {
    return base::Errorf("unexpected line before any 'Before ...:' or 'Scenario:' block: %s",
                        Cut80(trimmed));
  }
  if (section_ == 1 || section_ == 2) {
    // 'Wait until' is the one keyword that hooks take, and it makes the step a check; a line
    // without a keyword is an action.
    if (!keyword.empty() && keyword != "Wait until") {
      return base::Errorf("hooks take actions without Given/When/Then: %s", Cut80(trimmed));
    }
    return Target{section_ == 1 ? Where::kBeforeFlow : Where::kBeforeScenario,
                  keyword.empty() ? RoleAction : RoleCheck};
  }
  // From here on the line is inside a scenario. Making the scenario and a first stage now is what
  // lets `slot` use them without asking.
  if (!current_) current_ = Scenario{};
  std::vector<Stage>& stages = current_->Stages;
  if (stages.empty()) stages.emplace_back();
  Stage* s = &stages.back();
  if (keyword == "Then") {
    if (!s->When) return base::Error("a Then needs a When above it");
    return Target{Where::kThen, RoleCheck};
  }
  if (keyword.empty() && !trimmed.starts_with("Mock ") && !trimmed.starts_with("Fault ") &&
      !trimmed.starts_with("Restart ")) {
    return base::Errorf(
        "expected 'Given ...', 'When ...', 'Then ...', 'Wait until ...', 'Mock ...', 'Fault ...' "
        "or 'Restart ...' inside a scenario: %s",
        Cut80(trimmed));
  }
  // After a When only a Then may follow until the stage has one. A second When gets its own
  // message, as the remedy is different.
  if (s->When && s->Thens.empty()) {
    if (keyword == "When") {
      return base::Error(
          "the When above has no Then: check something before the next When, or write Given for "
          "what only has to be done");
    }
    return base::Error(
        "this line comes before the When (it must be in place when the trigger runs) or, for the "
        "next When, after the Then lines");
  }
  // The stage has its When and its Then lines, so this line begins the next one: Given, When,
  // Then, Given makes two stages, the last Given in the second. Adding a stage can move the
  // others, so `s` must not be used after this.
  if (s->When) stages.emplace_back();
  if (keyword == "When") return Target{Where::kWhen, RoleAction};
  return Target{Where::kSetup, keyword == "Wait until" ? RoleCheck : RoleAction};
}

// The reference points into a growing list and holds only until another step is added to the same
// list or its stage is moved.
Step& parser::slot(const Target& target) {
  switch (target.where) {
    case Where::kBeforeFlow:
      return file.BeforeFlow.emplace_back();
    case Where::kBeforeScenario:
      return file.BeforeScenario.emplace_back();
    case Where::kSetup:
      return current_->Stages.back().Setup.emplace_back();
    case Where::kWhen:
      return current_->Stages.back().When.emplace();
    case Where::kThen:
      return current_->Stages.back().Thens.emplace_back();
  }
  // The switch has no default, so a compiler that warns about unhandled values can point out a new
  // Where.
  std::abort();
}

base::Result<void> parser::fits(Step& step, std::string_view keyword, bool negated) const {
  bool countable = Countable(step);
  // A step without count words has Min 1 and a negative Max, which means no upper limit.
  bool changed = step.Min != 1 || step.Max >= 0;
  int kind = step.Kind;
  // A Redis key can be negated although it is not counted, unless the step already asks for its
  // absence.
  if (negated && !countable && !(kind == KindRedisKey && !step.Absent)) {
    return base::Error(
        "'Then not' works with HTTP calls, Kafka outputs, S3 outputs and Redis keys only");
  }
  if (negated && changed) return base::Error("'Then not' already says how many times: none");
  // A metric may arrive with a changed range and passes here; under 'Wait until' it is stopped
  // further down.
  if (changed && !countable && kind != KindMetrics) {
    return base::Error(
        "'exactly', 'at least' and 'at most' are for the calls, messages and objects of a Then");
  }
  if (negated && !step.As.empty())
    return base::Error("'Then not' has nothing to keep in a variable");
  if (keyword == "Wait until" && (countable || kind == KindHTTPResponds)) {
    return base::Error(
        "'Wait until' looks at what is there now: a database, a Redis key, a metric or an HTTP "
        "GET; calls and messages are checked after a When");
  }
  if (keyword == "Wait until" && kind == KindMetrics && changed) {
    return base::Error(
        "a metric changes after a When; here, use 'is', 'is at least' or 'is at most'");
  }
  if (!keyword.empty() &&
      (kind == KindHTTPMock || kind == KindKafkaMock || kind == KindFault || kind == KindRestart)) {
    return base::Errorf("Mock, Fault and Restart go by themselves, without '%s'", keyword);
  }
  if (kind == KindRestart && section_ != 3) {
    return base::Error("Restart is for a scenario, not for the hooks");
  }
  // Written only after the checks have passed, because `changed` must see the range as it was
  // read. A range of 0 to 0 is how the record says that nothing may match.
  step.Negated = negated;
  if (negated) {
    step.Min = 0;
    step.Max = 0;
  }
  return base::Ok();
}

base::Result<void> parser::load(Step& step) const {
  // The file of an S3 write is neither read nor checked here; the step keeps only its path.
  if (step.Kind == KindS3Write) return base::Ok();
  const std::string& path = step.File;
  // Only regular files: a folder, a device or a pipe is no data file (and a pipe would block).
  if (!base::IsRegularFile(path)) return base::Errorf("file not found: %s", path);
  if (!base::Within(root_, path)) {
    return base::Errorf("the file of 'from' must stay inside the workspace: %s", path);
  }
  ASSIGN_OR_RETURN(base::FileStamp stamp, base::Stat(path));
  auto too_big = [&](int64_t size) {
    return base::Errorf("%s has %d MB: the limit is %d MB", path, size / kMiB, kDataLimitMiB);
  };
  // The size is checked before reading, so a huge file is not taken into memory, and again on the
  // text read, since the file may have grown in between.
  if (stamp.size > kDataLimitMiB * kMiB) return too_big(stamp.size);
  ASSIGN_OR_RETURN(std::string text, base::ReadRegularFile(path));
  if (static_cast<int64_t>(text.size()) > kDataLimitMiB * kMiB) {
    return too_big(static_cast<int64_t>(text.size()));
  }
  // A shorter result means that there was a byte order mark, which takes three bytes in UTF-8.
  if (base::TrimBOM(text).size() != text.size()) text.erase(0, 3);
  if (step.Script) {
    step.SQL = std::move(text);
    return base::Ok();
  }
  auto value = decodeJSON(text);
  if (!value.ok()) return base::Errorf("%s is not JSON: %w", path, value.error());
  step.Body = std::move(*value);
  step.HasBody = true;
  return base::Ok();
}

// `next` is the index of the first source line after this one. The result is how many lines from
// there were joined to it; it is also returned after an error, so that those lines are not taken
// for instructions.
int parser::instruction(int line, std::string_view trimmed, const std::vector<source>& sources,
                        size_t next) {
  std::string_view keyword;
  std::string_view text = trimmed;
  for (std::string_view kw : {"When ", "Then ", "Given ", "Wait until "}) {
    if (trimmed.starts_with(kw)) {
      keyword = kw.substr(0, kw.size() - 1);
      text = Trim(trimmed.substr(kw.size()));
      break;
    }
  }
  std::string joined_lines;
  int tail_word = kTailUnknown;
  int taken = joinJSON(text, sources, next, joined_lines, &tail_word);
  // `joined` and `body` are views into `joined_lines` or the original text, so neither may change
  // while they are in use.
  std::string_view joined = taken > 0 ? std::string_view(joined_lines) : text;
  releaseTags();
  auto target = place(keyword, trimmed);
  if (!target.ok()) {
    errAt(line, target.error().Text());
    return taken;
  }
  std::string step_text;
  step_text.reserve(keyword.size() + 1 + joined.size());
  step_text.append(keyword).append(" ").append(joined);
  // Without a keyword the text begins with the separating space, as in " Mock ...", and is trimmed
  // here.
  if (std::string_view trimmed_text = Trim(step_text); trimmed_text.size() != step_text.size()) {
    step_text = std::string(trimmed_text);
  }
  std::string_view body = joined;
  bool negated = false, still = false;
  if (keyword == "Then") {
    if (body.starts_with("not ")) {
      negated = true;
      body = Trim(body.substr(4));
    } else if (body.starts_with("still ")) {
      still = true;
      body = Trim(body.substr(6));
    }
  }
  // The first Then of a stage makes room for the Then lines that follow it, so that the stage
  // does not move its steps as it grows.
  if (target->where == Where::kThen && current_->Stages.back().Thens.empty()) {
    size_t thens = 1;
    // The count starts after the joined lines and stops at 64. It only sets aside room, so a wrong
    // number costs memory or a move and changes no result.
    for (size_t i = next + static_cast<size_t>(taken); i < sources.size() && thens < 64; ++i) {
      std::string_view t = Trim(sources[i].text);
      if (t.starts_with("When ") || t.starts_with("Scenario:")) break;
      if (t.starts_with("Then ")) ++thens;
    }
    current_->Stages.back().Thens.reserve(thens);
  }
  // The step is read where it goes, so that it is not moved there afterwards.
  Step& step = slot(*target);
  // Where the first tail word of the body is, from the joining's search of the first line: the
  // same place once "not" or "still" are off, unless the word opens the body (the first byte is
  // never a word start); none when the first line has none and no line was joined to it.
  size_t off = static_cast<size_t>(body.data() - joined.data());
  if (tail_word >= 0) {
    tail_word =
        static_cast<size_t>(tail_word) > off ? tail_word - static_cast<int>(off) : kTailUnknown;
  } else if (taken > 0) {
    tail_word = kTailUnknown;
  }
  base::Result<void> ok = parseInstruction(body, target->role, line, step, tail_word);
  if (ok.ok()) ok = fits(step, keyword, negated);
  if (ok.ok() && still) {
    int kind = step.Kind;
    if (kind == KindSQLQuery || kind == KindMongoQuery || kind == KindHTTPPoll ||
        kind == KindRedisKey) {
      if (!step.As.empty()) {
        ok = base::Error("'Then still' has nothing to keep in a variable");
      } else {
        step.Still = true;
      }
    } else {
      ok = base::Error(
          "'Then still' looks at what is there: a database, a Redis key or an HTTP GET; for calls "
          "and messages, use 'exactly 1 times'");
    }
  }
  // The step is already in the record and may be half filled, so it is emptied and not removed.
  // For `place` the stage then still has its When or Then, and the lines below do not get errors
  // that follow only from this one.
  if (!ok.ok()) {
    errAt(line, ok.error().Text());
    // A placeholder in its place.
    step = Step{};
    step.Line = line;
    step.Role = target->role;
    return taken;
  }
  if (!step.File.empty()) {
    // The path is taken relative to the scenario file, not to the working directory. When loading
    // fails, the error is noted and the step stays with its path and text.
    step.File = base::JoinPath(base::DirName(file.Path), step.File);
    auto loaded = load(step);
    if (!loaded.ok()) errAt(line, loaded.error().Text());
  }
  step.Text = std::move(step_text);
  return taken;
}

}  // namespace morlisk::corvinth
