// A readable dump of parsed records for the tests: every field that differs from its default.
#pragma once

#include <re2/re2.h>

#include <string>

#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "corvinth/file.h"
#include "json/value.h"

namespace morlisk::corvinth::testing {

// Stands in one place so that text fields, arguments and label values are quoted alike in a dump.
inline std::string Quoted(const std::string& s) { return base::Quote(s); }

// Builds a JSON object from the headers and writes it as text, so a step's headers and those of
// its reply look the same.
inline std::string DumpHeaders(const HeaderMap& h) {
  json::Object o;
  for (const auto& [k, v] : h) o[k] = json::Value(v);
  return json::Write(json::Value(std::move(o)));
}

// `root` is cut from the front of data file paths so that dumps do not depend on the machine.
inline std::string DumpStep(const Step& s, const std::string& root = "") {
  std::string out = base::Format("%d kind=%d role=%d", s.Line, s.Kind, s.Role);
  // An empty value prints nothing. That test sees the text after any quoting, so the callers below
  // test the raw field first wherever they quote, join or write JSON.
  auto add = [&](const char* name, const std::string& v) {
    if (!v.empty()) out += base::Format(" %s=%s", name, v);
  };
  auto flag = [&](const char* name, bool v) {
    if (v) out += base::Format(" %s", name);
  };
  add("svc", s.Service);
  add("target", s.Target);
  add("method", s.Method);
  add("path", s.Path);
  add("broker", s.Broker);
  add("topic", s.Topic);
  // A status of 0 stands for a step without one and is left out.
  if (s.Status) out += base::Format(" status=%d", s.Status);
  if (!s.SQL.empty()) add("sql", Quoted(s.SQL));
  add("lang", s.Language);
  add("coll", s.Collection);
  if (!s.Document.empty()) add("doc", Quoted(s.Document));
  add("bucket", s.Bucket);
  add("key", s.Key);
  std::string file = s.File;
  // With root "/tmp/t", the file "/tmp/t/a.json" is dumped as "<root>/a.json". A path outside the
  // root stays whole.
  if (!root.empty() && file.starts_with(root)) file = "<root>" + file.substr(root.size());
  add("file", file);
  flag("script", s.Script);
  flag("negated", s.Negated);
  flag("still", s.Still);
  flag("invalid", s.Invalid);
  flag("raw", s.Raw);
  // Both bounds appear as soon as one differs from 1 and -1: "exactly 2 times" gives min=2 max=2,
  // and a step without a count gives neither.
  if (s.Min != 1 || s.Max != -1) out += base::Format(" min=%d max=%d", s.Min, s.Max);
  flag("hasbody", s.HasBody);
  // Separate from the hasbody flag, because a body taken whole from a variable sets HasBody and
  // From but leaves Body empty.
  if (s.Body) add("body", json::Write(*s.Body));
  add("from", s.From);
  if (!s.Without.empty()) add("without", base::Join(s.Without, ","));
  if (!s.Headers.empty()) add("headers", DumpHeaders(s.Headers));
  // Topic, headers and body of the reply go inside one pair of parentheses, so that they cannot be
  // mistaken for the step's own.
  if (s.Reply) {
    out += " reply=(" + s.Reply->Topic;
    if (!s.Reply->Headers.empty()) out += base::Format(" %s", DumpHeaders(s.Reply->Headers));
    if (s.Reply->Body) out += base::Format(" %s", json::Write(*s.Reply->Body));
    out += ")";
  }
  add("as", s.As);
  if (!s.Uses.empty()) add("uses", base::Join(s.Uses, ","));
  if (s.Pattern) add("pattern", s.Pattern->pattern());
  if (!s.Args.empty()) {
    std::vector<std::string> q;
    for (const auto& a : s.Args) q.push_back(Quoted(a));
    add("args", base::Join(q, ","));
  }
  if (!s.RedisKey.empty()) add("rediskey", Quoted(s.RedisKey));
  flag("absent", s.Absent);
  // Checked decides whether there is an expiry to show, so zero durations are printed too once a
  // clause was read.
  if (s.Expiry.Checked) {
    out += s.Expiry.Never ? " never-expires"
                          : base::Format(" expires=%s within=%s", base::FormatDuration(s.Expiry.In),
                                         base::FormatDuration(s.Expiry.Within));
  }
  add("metric", s.MetricName);
  if (!s.Labels.empty()) {
    std::vector<std::string> l;
    for (const auto& [k, v] : s.Labels) l.push_back(k + "=" + Quoted(v));
    add("labels", base::Join(l, ","));
  }
  // Chosen by kind and not by value, because a check such as "is 0" has a zero that must show in
  // the dump.
  if (s.Kind == KindMetrics) out += base::Format(" change=%d value=%g", s.Change, s.Value);
  if (s.Delay.count()) add("delay", base::FormatDuration(s.Delay));
  flag("unreachable", s.Unreachable);
  flag("ends", s.Ends);
  // Line breaks become a visible \n, which keeps each step on one line of the dump.
  if (!s.Text.empty()) out += " | " + base::ReplaceAll(s.Text, "\n", "\\n");
  return out;
}

inline std::string DumpTags(const std::vector<Tag>& tags) {
  std::vector<std::string> parts;
  for (const Tag& t : tags) {
    // Gives "@Name:3" without an argument, and puts the quoted argument in parentheses before the
    // colon when there is one.
    parts.push_back(
        base::Format("@%s%s:%d", t.Name,
                     t.Arg.empty() ? std::string() : base::Format("(%s)", Quoted(t.Arg)), t.Line));
  }
  return base::Format("[%s]", base::Join(parts, " "));
}

// One line for the file, then its hooks, its scenarios and its own errors, in that order. The
// order is fixed, so two dumps can be compared as text. Flags such as "fixed" appear when set,
// while timeout and settle are printed even at zero.
inline std::string DumpFile(const File& f, const std::string& root = "") {
  std::string out;
  out += base::Format("flow=%s timeout=%s settle=%s%s%s%s tags=%s\n", Quoted(f.Flow),
                      base::FormatDuration(f.Timeout), base::FormatDuration(f.Settle),
                      f.Fixed ? " fixed" : "", f.Reset ? " reset" : "",
                      f.ResetFlow ? " resetflow" : "", DumpTags(f.Tags));
  for (const Step& s : f.BeforeFlow) out += "before-flow " + DumpStep(s, root) + "\n";
  for (const Step& s : f.BeforeScenario) out += "before-scenario " + DumpStep(s, root) + "\n";
  for (const auto& sc : f.Scenarios) {
    out += base::Format("scenario %s line=%d row=%d timeout=%s settle=%s%s%s tags=%s",
                        Quoted(sc->Name), sc->Line, sc->Row, base::FormatDuration(sc->Timeout),
                        base::FormatDuration(sc->Settle), sc->Fixed ? " fixed" : "",
                        sc->Reset ? " reset" : "", DumpTags(sc->Tags));
    if (!sc->Depends.empty()) out += " depends=" + base::Join(sc->Depends, ",");
    out += "\n";
    for (size_t i = 0; i < sc->Stages.size(); ++i) {
      const Stage& st = sc->Stages[i];
      // Stages are numbered from 1 in the dump, though the index starts at 0.
      out += base::Format("  stage %d\n", i + 1);
      for (const Step& s : st.Setup) out += "    setup " + DumpStep(s, root) + "\n";
      if (st.When) out += "    when " + DumpStep(*st.When, root) + "\n";
      for (const Step& s : st.Thens) out += "    then " + DumpStep(s, root) + "\n";
    }
    for (const auto& e : sc->Errors) out += "  error " + e + "\n";
  }
  for (const auto& e : f.Errors) out += "file-error " + e + "\n";
  return out;
}

}  // namespace morlisk::corvinth::testing
