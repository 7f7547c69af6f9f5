// The planner's tests: the fixture workspace "town", loaded once, and a plan written out whole
// so that a row's expectation shows every field.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "load/loader.h"
#include "plan/plan.h"

namespace morlisk::plan::testing {

inline const std::string kTown = MORLISK_TESTDATA "/town";

inline const model::LoadedWorkspace& Town() {
  static const model::LoadedWorkspace* ws = [] {
    auto loaded =
        load::WorkspaceWith(base::Context::Background(), kTown + "/morlisk-workspace.yaml", {}, {},
                            nullptr, false, nullptr);
    EXPECT_TRUE(loaded.ok()) << loaded.error().Text();
    return new model::LoadedWorkspace(loaded.ok() ? *loaded : model::LoadedWorkspace{});
  }();
  return *ws;
}

// Every field of the plan, one line each; lists joined by ", ".
inline std::string Dump(const Plan& p) {
  std::string out =
      base::Format("flow %s\norigin %s\nentrypoint %s\n", p.Flow, p.Origin, p.Entrypoint);
  for (const Service& s : p.Services) {
    out += base::Format("service %s | %s | %s | %s\n", s.Name, String(s.Mode), s.Image,
                        base::Join(s.CalledBy, ", "));
  }
  out += "skipped " + base::Join(p.Skipped, ", ") + "\n";
  for (const auto& [name, contents] : p.Infra) {
    out += base::Format("infra %s [%s]\n", name, base::Join(contents, ", "));
  }
  for (const auto& [topic, n] : p.Topics) out += base::Format("topic %s %d\n", topic, n);
  for (const Consumer& c : p.Consumers) {
    out += base::Format("consumer %s <- %s %s\n", c.Service, c.From.Broker, c.From.Name);
  }
  for (const std::string& w : p.Warnings) out += "warning " + w + "\n";
  return out;
}

}  // namespace morlisk::plan::testing
