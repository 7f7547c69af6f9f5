// The workspace map that the browser app draws and lists: every service with its image,
// contract, calls, messages and infrastructure, every flow with its files, scenarios and
// steps, the scenario diagnostics and the workspace's validation errors and warnings. Built
// anew on every load; every list is written as a list, never as null.
#pragma once

#include <string>
#include <vector>

#include "agentapi/fields.h"
#include "corvinth/catalog.h"
#include "model/workspace.h"
#include "ui/feeds.h"

namespace morlisk::ui {

struct addressView {
  std::string broker;
  std::string name;
};

struct consumedView {
  std::string broker;
  std::string name;
  std::vector<addressView> feeds;
};

struct serviceView {
  std::string name;
  std::string source;
  bool git = false;
  std::string image;
  std::string build;
  std::string tag;
  int64_t port = 0;
  std::string openapi;
  std::vector<addressView> publishes;
  std::vector<consumedView> consumes;
  std::vector<std::string> calls;
  std::vector<std::string> infra;
  bool mockable = false;
};

struct stepView {
  int line = 0;
  std::string role;
  std::string text;
};

struct scenarioView {
  std::string name;
  int line = 0;
  int row = 0;
  std::vector<stepView> steps;
  std::vector<std::string> errors;
};

struct fileView {
  std::string path;
  std::vector<scenarioView> scenarios;
};

struct flowView {
  std::string name;
  std::vector<std::string> participants;
  std::vector<std::string> topics;
  std::string entrypoint;
  int errors = 0;
  std::vector<fileView> files;
};

struct diagView {
  std::string file;
  int line = 0;
  bool warning = false;
  std::string msg;
};

struct workspaceView {
  std::string name;
  std::string file;
  std::string cluster;
  int64_t hostPort = 0;
  bool registry = false;
  std::string imageTag;
  std::vector<serviceView> services;
  std::vector<flowView> flows;
  std::vector<diagView> diagnostics;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

serviceView viewOfService(const model::LoadedWorkspace& ws, const routes& r,
                          const model::LoadedService& s);
fileView viewOfFile(const corvinth::File& file, const std::string& name);
// A scenario file as the map names it: relative to the workspace folder with "/" when it lies
// inside, else as the catalog has it.
std::string mapName(const std::string& root, const std::string& path);
// The map's flows and diagnostics from a catalog.
void addScenarios(workspaceView& map, const corvinth::Catalog& catalog, const std::string& root);

}  // namespace morlisk::ui

namespace morlisk::agentapi {

#define MORLISK_UI_FIELDS(R, ...)                                  \
  template <>                                                      \
  struct Fields<ui::R> {                                           \
    using T = ui::R;                                               \
    static constexpr auto kList = std::make_tuple(__VA_ARGS__);    \
  }

MORLISK_UI_FIELDS(addressView, F("broker", &T::broker), F("name", &T::name));
MORLISK_UI_FIELDS(consumedView, F("broker", &T::broker), F("name", &T::name),
                  F("feeds", &T::feeds));
MORLISK_UI_FIELDS(serviceView, F("name", &T::name), F("source", &T::source), F("git", &T::git),
                  F("image", &T::image), F("build", &T::build), F("tag", &T::tag),
                  F("port", &T::port), F("openapi", &T::openapi),
                  F("publishes", &T::publishes), F("consumes", &T::consumes),
                  F("calls", &T::calls), F("infra", &T::infra), F("mockable", &T::mockable));
MORLISK_UI_FIELDS(stepView, F("line", &T::line), F("role", &T::role), F("text", &T::text));
MORLISK_UI_FIELDS(scenarioView, F("name", &T::name), F("line", &T::line), F("row", &T::row),
                  F("steps", &T::steps), F("errors", &T::errors));
MORLISK_UI_FIELDS(fileView, F("path", &T::path), F("scenarios", &T::scenarios));
MORLISK_UI_FIELDS(flowView, F("name", &T::name), F("participants", &T::participants),
                  F("topics", &T::topics), F("entrypoint", &T::entrypoint),
                  F("errors", &T::errors), F("files", &T::files));
MORLISK_UI_FIELDS(diagView, F("file", &T::file), F("line", &T::line), F("warning", &T::warning),
                  F("msg", &T::msg));
MORLISK_UI_FIELDS(workspaceView, F("name", &T::name), F("file", &T::file),
                  F("cluster", &T::cluster), F("hostPort", &T::hostPort),
                  F("registry", &T::registry), F("imageTag", &T::imageTag),
                  F("services", &T::services), F("flows", &T::flows),
                  F("diagnostics", &T::diagnostics), F("warnings", &T::warnings),
                  F("errors", &T::errors));

#undef MORLISK_UI_FIELDS

}  // namespace morlisk::agentapi
