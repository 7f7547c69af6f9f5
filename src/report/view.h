// The report of one test run: a tree of plain records with everything a reader needs (flows,
// cases, steps, recorded events with readable bodies, image versions, durations and one SVG
// sequence diagram per case), the page written from it, and the JUnit file of the same result.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agentapi/fields.h"
#include "base/result.h"
#include "runner/records.h"

namespace morlisk::report {

using Texts = std::vector<std::string>;
// Service name to its mode text ("real", "mock", ...), per flow.
using Modes = std::map<std::string, std::map<std::string, std::string>>;

struct Meta {
  std::string Workspace;
  base::Time Generated;
  report::Modes Modes;
};

struct EventView {
  std::string ID;
  int N = 0;
  std::string Title;
  std::string Verdict;
  std::string Lines;
  std::string Status;
  bool Stubbed = false;
  std::string Error;
  std::string Request;
  std::string Response;
  std::string Kind;
  std::string Topic;
  std::string From;
  std::string Where;
};

struct CaseView {
  std::string ID;
  std::string Name;
  std::string File;
  int Line = 0;
  bool OK = false;
  std::string Duration;
  int64_t MS = 0;
  Texts Failures;
  std::vector<runner::Log> Logs;
  std::vector<runner::StepResult> Steps;
  // SVG made by the program; the page inserts it as it is.
  std::string Diagram;
  std::vector<EventView> Events;
  Texts Notes;
};

struct VersionView : runner::Version {
  std::string Service;
  // The digest without "sha256:", at most 12 characters.
  std::string Short() const;
};

struct FlowView {
  std::string Name;
  int Passed = 0;
  int Failed = 0;
  std::vector<CaseView> Cases;
  std::vector<VersionView> Versions;
};

struct View : Meta {
  // Base64 of the report icon; set only while the page is written, never stored.
  std::string Icon;
  int Total = 0;
  int Passed = 0;
  int Failed = 0;
  std::string Duration;
  std::vector<FlowView> Flows;
};

// The view of a result; never fails, leaves the result alone.
View Build(const runner::Result& result, const Meta& meta);

// Builds the view and writes the page to `path`, making its folder; nothing is written when
// the page cannot be made.
base::Result<void> Write(const std::string& path, const runner::Result& result, const Meta& meta);

// The JUnit XML file of a result: one suite per flow, one test case per case.
base::Result<void> WriteJUnit(const std::string& path, const runner::Result& result);

// The page of a view, in memory.
base::Result<std::string> page(const View& view);
base::Result<void> writeHTML(const std::string& path, const View& view);
// The JUnit document of a result, in memory.
std::string junit(const runner::Result& result);
std::vector<VersionView> versions(const std::map<std::string, runner::Version>& by_service);
// A body made readable: Base64 payloads summed up, JSON indented, other text trimmed.
std::string pretty(const std::string& body);
// "0s", "250ms", "1.5s", "2m3.25s", "1h0m5s": rounded to the millisecond.
std::string durationText(base::Duration d);
// "1.500": seconds with exactly three decimals, rounded.
std::string seconds(base::Duration d);
// The case's sequence diagram: SVG, or a muted paragraph when nothing was recorded.
std::string diagram(const std::string& case_id, const std::vector<runner::Event>& events,
                    const std::map<std::string, std::string>& modes);
// Cuts a text to `max` characters, the last of them "…", when it is longer.
std::string cut(const std::string& s, size_t max);

}  // namespace morlisk::report

namespace morlisk::agentapi {

template <>
struct Fields<report::EventView> {
  using E = report::EventView;
  static constexpr auto kList = std::make_tuple(
      F("ID", &E::ID), F("N", &E::N), F("Title", &E::Title), F("Verdict", &E::Verdict),
      F("Lines", &E::Lines), F("Status", &E::Status), F("Stubbed", &E::Stubbed),
      F("Error", &E::Error), F("Request", &E::Request), F("Response", &E::Response),
      F("Kind", &E::Kind), F("Topic", &E::Topic), F("From", &E::From), F("Where", &E::Where));
};

template <>
struct Fields<report::CaseView> {
  using C = report::CaseView;
  static constexpr auto kList = std::make_tuple(
      F("ID", &C::ID), F("Name", &C::Name), F("File", &C::File), F("Line", &C::Line),
      F("OK", &C::OK), F("Duration", &C::Duration), F("MS", &C::MS), F("Failures", &C::Failures),
      F("Logs", &C::Logs), F("Steps", &C::Steps), F("Diagram", &C::Diagram),
      F("Events", &C::Events), F("Notes", &C::Notes));
};

template <>
struct Fields<report::VersionView> {
  using V = report::VersionView;
  static constexpr auto kList =
      std::make_tuple(F("Service", &V::Service), F("Image", &V::Image), F("Digest", &V::Digest),
                      F("Source", &V::Source));
};

template <>
struct Fields<report::FlowView> {
  using F_ = report::FlowView;
  static constexpr auto kList =
      std::make_tuple(F("Name", &F_::Name), F("Passed", &F_::Passed), F("Failed", &F_::Failed),
                      F("Cases", &F_::Cases), F("Versions", &F_::Versions));
};

template <>
struct Fields<report::View> {
  using V = report::View;
  static constexpr auto kList = std::make_tuple(
      F("Workspace", &V::Workspace), F("Generated", &V::Generated), F("Modes", &V::Modes),
      F("Total", &V::Total), F("Passed", &V::Passed), F("Failed", &V::Failed),
      F("Duration", &V::Duration), F("Flows", &V::Flows));
};

}  // namespace morlisk::agentapi
