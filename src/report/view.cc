/*
 * Turns a run result into the view that the page shows, with most values already in display form.
 * Build walks the cases once, in order, groups neighbours of the same flow, and fills each case
 * and event through the small text helpers before it asks diagram for the SVG. It reads the result
 * and the meta data without changing them. The helpers outside the unnamed namespace are pure
 * functions of their arguments, which lets tests call them directly.
 */
#include "report/view.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "json/value.h"

namespace morlisk::report {

namespace {

// Nanoseconds in one millisecond; the duration counts used here are in nanoseconds.
constexpr int64_t kMilli = 1000000;

// JSON text laid out again with every element on its own line, keeping the text of every
// member name, string and number as written and the order of the members.
std::string indentJSON(std::string_view text) {
  // The text must already be valid JSON, which pretty makes sure of. A closing bracket without its
  // partner would take depth below zero, and the cast in newline would turn that into a huge count
  // of spaces.
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool in_string = false, escape = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        // An empty object or array stays on one line, so "[ ]" becomes "[]". Moving i onto the
        // closing bracket keeps the case below from lowering a depth that was never raised.
        size_t next = text.find_first_not_of(" \t\n\r", i + 1);
        if (next != std::string_view::npos && (text[next] == '}' || text[next] == ']')) {
          out += text[next];
          i = next;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // The depth drops before the line break so that the bracket lines up with the line that
        // opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string title(const runner::Event& e) {
  std::string t = e.From + " \xE2\x86\x92 " + e.To + "  ";
  if (e.Kind == "http") return t + e.Method + " " + e.Path;
  return t + "message";
}

std::string where(const runner::Event& e) {
  if (e.Kind != "kafka") return "";
  std::string w = base::Format("partition %d, offset %d", e.Partition, e.Offset);
  if (!e.Key.empty()) w += ", key " + cut(e.Key, 80);
  return w;
}

}  // namespace

// Counts and cuts by characters, not bytes, so a multi-byte character is never split. The loop
// steps over max - 1 characters and leaves the last place to the ellipsis: a key of 100 letters
// cut to 80 gives 79 letters and "…". The form i + 1 < max avoids a subtraction that would wrap
// for zero.
std::string cut(const std::string& s, size_t max) {
  if (base::Utf8Length(s) <= max) return s;
  size_t at = 0;
  for (size_t i = 0; i + 1 < max; ++i) {
    size_t len = 0;
    base::DecodeRune(std::string_view(s).substr(at), &len);
    at += len;
  }
  return s.substr(0, at) + "\xE2\x80\xA6";
}

std::string VersionView::Short() const {
  std::string d(base::TrimPrefix(Digest, "sha256:"));
  // A shorter digest comes back whole: "sha256:abc" gives "abc".
  return d.substr(0, 12);
}

// Division truncates toward zero and the remainder keeps the sign, so halves round away from zero
// on both sides: 1499900 ns gives 1 ms, 1500000 gives 2 and -1500000 gives -2.
std::string durationText(base::Duration d) {
  int64_t n = d.count();
  int64_t ms = n / kMilli;
  int64_t rest = n % kMilli;
  if (rest >= kMilli / 2) ++ms;
  if (rest <= -kMilli / 2) --ms;
  return base::FormatDuration(base::Duration(ms * kMilli));
}

std::string seconds(base::Duration d) {
  int64_t n = d.count();
  bool negative = n < 0;
  // The sign is taken off in unsigned arithmetic because the smallest int64_t has no positive
  // counterpart. Then 2999600000 ns plus half a millisecond, divided, gives 3000 ms and the text
  // "3.000".
  uint64_t u = negative ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  uint64_t ms = (u + 500000) / 1000000;
  return base::Format("%s%d.%03d", negative ? "-" : "", ms / 1000, ms % 1000);
}

std::string pretty(const std::string& body) {
  std::string text(base::TrimSpace(body));
  if (text.empty()) return text;
  // A body with this prefix that does not decode falls through and is treated like any other text.
  if (text.rfind("base64:", 0) == 0) {
    auto bytes = base::Base64Decode(text.substr(7));
    if (bytes.ok()) {
      // The limit of 400 counts the prefix too, while the byte count in the heading is that of the
      // whole payload.
      std::string shown = base::Utf8Length(text) > 400 ? cut(text, 400) : text;
      return base::Format("binary, %d bytes\n%s", bytes->size(), shown);
    }
  }
  // Parsing only decides whether the text is JSON. The layout works on the text itself, so a
  // number such as 1.50 keeps its last zero.
  if (json::Parse(text).ok()) return indentJSON(text);
  return text;
}

std::vector<VersionView> versions(const std::map<std::string, runner::Version>& by_service) {
  std::vector<VersionView> out;
  // The map is ordered by key, so the services come out sorted by name.
  for (const auto& [service, v] : by_service) {
    VersionView view;
    // Assigns only the base part, copying the version's own fields in one go and leaving Service
    // to be set next.
    static_cast<runner::Version&>(view) = v;
    view.Service = service;
    out.push_back(std::move(view));
  }
  return out;
}

View Build(const runner::Result& result, const Meta& meta) {
  View view;
  static_cast<Meta&>(view) = meta;
  view.Total = static_cast<int>(result.Cases.size());
  // These two are the result's own counters; the numbers of a flow are counted from its cases
  // below.
  view.Passed = result.Passed;
  view.Failed = result.Failed;
  // Lives as long as the program, so the choice made for diagram below can refer to it or to the
  // found map without copying either.
  static const std::map<std::string, std::string> kNoModes;
  base::Duration sum{0};
  int n = 0;
  for (const runner::Case& c : result.Cases) {
    ++n;
    // Only the last flow is compared, so a flow name that returns later opens a second view: shop,
    // pay, shop gives three views, each with the versions of its flow.
    if (view.Flows.empty() || view.Flows.back().Name != c.Flow) {
      FlowView flow;
      flow.Name = c.Flow;
      auto v = result.Versions.find(c.Flow);
      if (v != result.Versions.end()) flow.Versions = versions(v->second);
      view.Flows.push_back(std::move(flow));
    }
    // Taken after the push_back above, which may move the vector's elements; the reference holds
    // for this case only.
    FlowView& flow = view.Flows.back();
    CaseView cv;
    // n runs through the whole result and does not restart per flow, so the IDs, and the event IDs
    // built on them, are unique within the page.
    cv.ID = base::Format("s%d", n);
    cv.Name = c.Name;
    cv.File = c.File;
    cv.Line = c.Line;
    cv.OK = c.Failures.empty();
    cv.Duration = durationText(c.Duration);
    // Truncated, while the text above is rounded: 1.9 ms gives MS 1 and "2ms".
    cv.MS = c.Duration.count() / kMilli;
    cv.Failures = c.Failures;
    cv.Logs = c.Logs;
    cv.Steps = c.Steps;
    cv.Notes = c.Notes;
    (cv.OK ? flow.Passed : flow.Failed)++;
    int k = 0;
    for (const runner::Event& e : c.Events) {
      ++k;
      EventView ev;
      ev.ID = base::Format("%s-e%d", cv.ID, k);
      ev.N = k;
      ev.Title = title(e);
      ev.Verdict = e.Verdict;
      std::vector<std::string> lines;
      for (int l : e.Lines) lines.push_back(std::to_string(l));
      ev.Lines = base::Join(lines, ", ");
      // Stays empty for other kinds, which the page takes as the sign of a message.
      if (e.Kind == "http") ev.Status = std::to_string(e.Status);
      ev.Stubbed = e.Stubbed;
      ev.Error = e.Error;
      ev.Request = pretty(e.Request);
      ev.Response = pretty(e.Response);
      ev.Kind = e.Kind;
      ev.Topic = e.Topic;
      ev.From = e.From;
      ev.Where = where(e);
      cv.Events.push_back(std::move(ev));
    }
    auto modes = meta.Modes.find(c.Flow);
    cv.Diagram = diagram(cv.ID, c.Events, modes == meta.Modes.end() ? kNoModes : modes->second);
    flow.Cases.push_back(std::move(cv));
    // The exact durations are added and rounded once at the end: three cases of 0.4 ms give "1ms",
    // not "0s".
    sum += c.Duration;
  }
  view.Duration = durationText(sum);
  return view;
}

}  // namespace morlisk::report
