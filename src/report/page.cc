/*
 * Turns a run result into an HTML page on disk. Write has Build make the view, writeHTML has page
 * render it, and pageData with its helpers copies the nested flows, cases, steps and events into
 * the records that the template reads. The record keys are the contract with the template text, so
 * a key renamed here must be renamed there too. Rendering ends before the disk is touched, so a
 * page that cannot be rendered leaves neither a folder nor a file.
 */
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "report/html.h"
#include "report/view.h"

namespace morlisk::report {

// These two stand outside the unnamed namespace because they are defined elsewhere; declared
// inside it they would be different functions, local to this file, and the program would not link.
std::string_view reportPage();
std::string_view reportIcon();

namespace {

// The template is parsed on the first call and shared by later ones; the language makes this
// initialisation run once even with several threads. The object is never deleted, so it stays
// usable while other static objects are destroyed at exit.
const Template& pageTemplate() {
  static const Template* t = [] {
    auto parsed = Template::Parse("report", reportPage());
    if (!parsed.ok()) {
      // The page is built into the program; a broken one is caught by the tests.
      std::fprintf(stderr, "%s\n", parsed.error().Text().c_str());
      std::abort();
    }
    return new Template(std::move(*parsed));
  }();
  return *t;
}

Data texts(const Texts& list) {
  Data::List out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

std::string when(const base::Time& t) {
  base::CivilTime c = base::Civil(t);
  return base::Format("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                      c.second);
}

Data step(const runner::StepResult& s) {
  // The order of the tests matters: a skipped step shows a dash whatever its role, and a mock or
  // fault step shows a dot whether it passed or not. Only the remaining steps get a tick or a
  // cross.
  std::string mark = s.Skipped                              ? "\xE2\x80\x93"
                     : s.Role == "mock" || s.Role == "fault" ? "\xC2\xB7"
                     : s.OK                                  ? "\xE2\x9C\x93"
                                                             : "\xE2\x9C\x97";
  // The class asks for OK first, unlike the mark, so a mock step that failed without being skipped
  // shows its neutral dot in the "fail" class.
  std::string mark_class = s.OK ? "pass" : s.Skipped ? "muted" : "fail";
  return Data::Record{
      {"Role", s.Role},
      {"Mark", mark},
      {"MarkClass", mark_class},
      {"Line", s.Line},
      {"Text", s.Text},
      {"Msg", s.OK ? "" : s.Msg},
      {"Seen", s.Seen},
      {"SeenTitle", s.OK ? "what it got" : "the last answer"},
  };
}

// The caption follows Status, which Build leaves empty for everything but http events. An http
// event with status 0 carries the text "0", which is not empty, and so still reads "request".
Data event(const EventView& e) {
  return Data::Record{
      {"ID", e.ID},
      {"N", e.N},
      {"Title", e.Title},
      {"Verdict", e.Verdict},
      {"Status", e.Status},
      {"Stubbed", e.Stubbed},
      {"Lines", e.Lines},
      {"Where", e.Where},
      {"Error", e.Error},
      {"Request", e.Request},
      {"RequestCaption", e.Status.empty() ? "message" : "request"},
      {"Response", e.Response},
  };
}

// A case that has failure texts but no step results is marked NotRun, for example one that waits
// on another case that failed.
Data caseData(const CaseView& c) {
  Data::List steps, events, logs;
  for (const runner::StepResult& s : c.Steps) steps.push_back(step(s));
  for (const EventView& e : c.Events) events.push_back(event(e));
  for (const runner::Log& l : c.Logs) {
    logs.push_back(Data::Record{{"Service", l.Service}, {"Text", l.Text}});
  }
  Data::Record r{
      {"ID", c.ID},
      {"OK", c.OK},
      {"Name", c.Name},
      {"Base", base::BaseName(c.File)},
      {"Line", c.Line},
      {"Duration", c.Duration},
      {"NotRun", !c.Failures.empty() && c.Steps.empty()},
      {"HasSteps", !c.Steps.empty()},
  };
  // Moved in, not listed above: an initialiser list would copy every nested value.
  r.emplace("Notes", texts(c.Notes));
  r.emplace("Failures", texts(c.Failures));
  r.emplace("Steps", std::move(steps));
  // The diagram goes in as markup, unlike the plain strings around it, so run texts inside the SVG
  // must be escaped where the SVG is made.
  r.emplace("Diagram", TrustedHtml(c.Diagram));
  r.emplace("Events", std::move(events));
  r.emplace("Logs", std::move(logs));
  return r;
}

Data pageData(const View& v, const std::string& icon) {
  Data::List flows;
  for (const FlowView& f : v.Flows) {
    // One line per service, the columns two spaces apart: service, image and, when there is a
    // digest, its short form.
    std::string versions;
    for (const VersionView& ver : f.Versions) {
      versions += ver.Service + "  " + ver.Image;
      if (!ver.Digest.empty()) versions += "  " + ver.Short();
      versions += "\n";
    }
    Data::List cases;
    for (const CaseView& c : f.Cases) cases.push_back(caseData(c));
    Data::Record flow{
        {"Name", f.Name},
        {"Passed", f.Passed},
        {"Failed", f.Failed},
        {"AnyFailed", f.Failed > 0},
        {"VersionsText", versions},
    };
    flow.emplace("Cases", std::move(cases));
    flows.push_back(std::move(flow));
  }
  Data::Record page{
      {"Icon", icon},
      {"Workspace", v.Workspace},
      {"Generated", when(v.Generated)},
      {"Duration", v.Duration},
      {"Total", v.Total},
      {"Passed", v.Passed},
      {"Failed", v.Failed},
      {"FailedClass", v.Failed > 0 ? "fail" : "muted"},
  };
  page.emplace("Flows", std::move(flows));
  return page;
}

}  // namespace

base::Result<std::string> page(const View& view) {
  // The icon goes into the page's data only: the caller's view stays as it was.
  return pageTemplate().Render(pageData(view, base::Base64Encode(reportIcon())));
}

base::Result<void> writeHTML(const std::string& path, const View& view) {
  ASSIGN_OR_RETURN(std::string html, page(view));
  std::string dir = base::DirName(path);
  // A bare file name has no folder to make.
  if (dir != "." && !dir.empty()) TRY(base::MakeDirs(dir, 0755));
  return base::WriteFileAtomic(path, html, 0644);
}

base::Result<void> Write(const std::string& path, const runner::Result& result, const Meta& meta) {
  return writeHTML(path, Build(result, meta));
}

}  // namespace morlisk::report
