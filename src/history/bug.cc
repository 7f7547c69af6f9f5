/*
 * Turns one case of a finished run into a Markdown report that can be pasted elsewhere. Bug picks
 * the case from the run's report while holding mu_, then bug builds the text section by section,
 * leaving out those with nothing to show. Captured text goes through fence, and exchange bodies
 * through limit first, so that the cut never removes a closing fence.
 */
#include "base/format.h"
#include "base/text.h"
#include "history/run.h"

namespace morlisk::history {

namespace {

constexpr size_t kBodyLimit = 2000;

// The marker grows until the text no longer contains it, so nothing inside can close the block: a
// text with a run of four backquotes gets five. Trailing line ends go because the closing marker
// brings its own.
std::string fence(std::string text, const std::string& info) {
  std::string marker = "```";
  while (text.find(marker) != std::string::npos) marker += '`';
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return marker + info + "\n" + text + "\n" + marker + "\n";
}

// At most kBodyLimit bytes, never splitting a character, then "...".
std::string limit(const std::string& s) {
  if (s.size() <= kBodyLimit) return s;
  // s[end] is the first byte dropped. While it is a UTF-8 continuation byte the cut would fall
  // inside a character, so it moves back: a two-byte character at 1999 and 2000 gives a cut at
  // 1999.
  size_t end = kBodyLimit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end) + "...";
}

std::string when(const base::Time& t) {
  base::CivilTime c = base::Civil(t);
  // Whole minutes, with the sign taken off before dividing so that neither part prints a minus:
  // -5400 seconds becomes -90, then -0130.
  int32_t off = t.offset_seconds / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return base::Format("%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d", c.year, c.month, c.day, c.hour,
                      c.minute, c.second, sign, off / 60, off % 60);
}

}  // namespace

// An empty key takes the first case that is not OK; otherwise the key must equal "File::Name"
// exactly. The bool is false when there is no report or no match.
std::pair<std::string, bool> Run::Bug(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Report) return {"", false};
  for (const report::FlowView& flow : Report->Flows) {
    for (const report::CaseView& c : flow.Cases) {
      bool wanted = key.empty() ? !c.OK : c.File + "::" + c.Name == key;
      if (wanted) return {bug(flow, c), true};
    }
  }
  return {"", false};
}

// Called with mu_ already held, so it must not lock it again.
std::string Run::bug(const report::FlowView& flow, const report::CaseView& c) const {
  std::string out = base::Format("# %s %s\n\n", c.Name, c.OK ? "passed" : "fails");
  out += base::Format("Flow `%s`, `%s:%d`, run on %s, took %s.\n", flow.Name, c.File, c.Line,
                      when(Started), c.Duration);
  if (!c.Failures.empty()) {
    out += "\n## What went wrong\n\n" + fence(base::Join(c.Failures, "\n"), "");
  }
  if (!c.Steps.empty()) {
    std::string steps;
    for (const runner::StepResult& s : c.Steps) {
      // Skipped is tested before OK, so a skipped step is never shown as a failure. The marks
      // share one width to keep the columns aligned.
      const char* mark = s.Skipped ? "-   " : s.OK ? "ok  " : "FAIL";
      steps += base::Format("%s %4d  %s\n", mark, s.Line, s.Text);
    }
    out += "\n## Steps\n\n" + fence(steps, "");
  }
  if (!c.Events.empty()) {
    out += "\n## Last exchanges\n";
    // Keeps the last three: five events start at index 2. The comparison comes first because the
    // unsigned subtraction would wrap with fewer than three.
    size_t first = c.Events.size() > 3 ? c.Events.size() - 3 : 0;
    for (size_t i = first; i < c.Events.size(); ++i) {
      const report::EventView& e = c.Events[i];
      out += base::Format("\n**%d. %s", e.N, e.Title);
      if (!e.Status.empty()) out += " \xE2\x86\x92 " + e.Status;
      out += "**\n\n";
      for (const std::string* body : {&e.Error, &e.Request, &e.Response}) {
        if (body->empty()) continue;
        out += fence(limit(*body), "") + "\n";
      }
    }
  }
  if (!flow.Versions.empty()) {
    out += "\n## Versions\n\n| Service | Image | Digest |\n|---|---|---|\n";
    for (const report::VersionView& v : flow.Versions) {
      out += base::Format("| %s | `%s` | `%s` |\n", v.Service, v.Image, v.Short());
    }
  }
  out += "\n## Run it again\n\n" + fence(Request.Command(flow.Name, c.Name), "sh");
  return out;
}

}  // namespace morlisk::history
