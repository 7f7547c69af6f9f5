// The engine's test world: a copy of the fixture workspace "depot" in a folder of its own, its
// scenario catalog, an engine wired to the fake cluster and Docker, and what it printed and
// emitted.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agentapi/fake_agent_test.h"
#include "base/files.h"
#include "base/process.h"
#include "corvinth/catalog.h"
#include "engine/engine.h"
#include "engine/fakes_test.h"
#include "load/loader.h"
#include "plan/entry.h"

namespace morlisk::engine::testing {

// Gives each test a ready engine over fakes, in a workspace folder that it may change freely. The
// World constructor copies the fixture, sets the environment, loads workspace and catalog through
// Reload, scripts the agent's answers and wires an Engine; the destructor deletes the folder. Both
// fakes write to one call list, while console text and events gather in the World for the test to
// compare. HOME and ORDERS_KEY are set for the whole process and stay set after a World is gone.
inline const std::string kDepot = MORLISK_TESTDATA "/depot";
// Placed in ORDERS_KEY by the constructor, so a test can search output and files for exactly this
// text.
inline constexpr char kOrdersKey[] = "k3y-of-orders";

struct World {
  // Declared first because members are built in this order and both fakes take it in their
  // initialisers.
  std::shared_ptr<fake::Calls> calls = std::make_shared<fake::Calls>();
  std::shared_ptr<fake::Cluster> cluster = std::make_shared<fake::Cluster>(calls);
  std::shared_ptr<fake::Docker> docker = std::make_shared<fake::Docker>(calls);
  agentapi::testing::FakeAgent agent;
  std::ostringstream out;
  std::vector<Event> events;
  std::string dir;
  model::LoadedWorkspace ws;
  corvinth::Catalog catalog;
  // Declared last, so the engine is destroyed before the stream and the event list that it points
  // to.
  std::unique_ptr<Engine> e;

  explicit World(std::vector<std::string> scenario_paths = {"flows"}) {
    auto d = base::MakeTempDir("morlisk-engine-");
    EXPECT_TRUE(d.ok());
    // The temporary folder may lie behind a symbolic link; the resolved path keeps later path
    // comparisons equal.
    auto real = base::RealPath(*d);
    dir = real.ok() ? *real : *d;
    base::Command cp;
    cp.program = "/bin/cp";
    // The "/." copies the contents, hidden files included, into the existing folder and not a
    // "depot" folder inside it.
    cp.args = {"-R", kDepot + "/.", dir};
    auto copied = base::Run(base::Context::Background(), cp);
    EXPECT_TRUE(copied.ok() && copied->ok());
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    ::setenv("ORDERS_KEY", kOrdersKey, 1);
    // Has to follow the copy, since it loads the workspace file from the new folder.
    Reload(scenario_paths);
    cluster->forward_to = agent.Base();
    agent.Script("POST /seeded", {{200, R"({"tables":{"orders":["items"]}})"}});
    agent.Script("POST /postgres/consumers", {{200, R"({"pending":[]})"}});
    e = std::make_unique<Engine>();
    Wire(*e);
  }
  ~World() {
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }

  void Reload(const std::vector<std::string>& scenario_paths = {"flows"}) {
    auto loaded = load::WorkspaceWith(base::Context::Background(),
                                      dir + "/morlisk-workspace.yaml", {}, {}, nullptr, false,
                                      nullptr);
    EXPECT_TRUE(loaded.ok()) << loaded.error().Text();
    // EXPECT does not stop the test, so a failed load keeps the earlier workspace and never reads
    // a missing value.
    if (loaded.ok()) ws = *loaded;
    std::vector<std::string> paths;
    for (const auto& p : scenario_paths) paths.push_back(dir + "/" + p);
    auto c = corvinth::Load(ws, paths);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (c.ok()) catalog = *c;
  }

  void Wire(Engine& engine) {
    engine.Version = "0.4.0";
    engine.Out = &out;
    // Gives the same fake for any cluster record. The hooks capture this World, so it has to
    // outlive every engine wired to it.
    engine.cluster = [this](const model::Cluster&) { return cluster; };
    engine.docker = docker;
    engine.OnEvent = [this](const Event& ev) { events.push_back(ev); };
  }

  plan::Plan Plan(const std::string& flow, plan::PlanChoices choices = {}) {
    auto f = catalog.Get(flow);
    EXPECT_TRUE(f.ok()) << f.error().Text();
    auto p = plan::PlanFor(ws, **f, choices);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    // An empty plan after a failure lets the test go on to its end without reading a missing
    // value.
    return p.ok() ? *p : plan::Plan{};
  }

  std::string Work(const std::string& flow) const { return dir + "/.morlisk/" + flow; }

  // The stage events as "stage status" texts, in order.
  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const auto& ev : events)
      if (ev.Type == "stage") out.push_back(ev.Stage + " " + ev.Status + (ev.Msg.empty() ? "" : ": " + ev.Msg));
    return out;
  }

  // Whether a text appears in any file below the workspace folder.
  bool InAnyFile(const std::string& text) const {
    base::Command grep;
    grep.program = "/bin/grep";
    // -F takes the text literally, so dots or brackets in it are not read as a pattern; grep exits
    // with 0 only when something matched.
    grep.args = {"-r", "-l", "-F", text, dir};
    auto r = base::Run(base::Context::Background(), grep);
    return r.ok() && r->exit_code == 0;
  }
};

}  // namespace morlisk::engine::testing
