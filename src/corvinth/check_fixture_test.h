// Shared by the checker's tests: the fixture workspace (service folders with real contracts
// under testdata/check, and services whose contracts are read where they stand in the corpus),
// stand-in database kinds, and the check of a scenario text as "line: severity: message".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "corvinth/check.h"
#include "corvinth/parser.h"
#include "infra/capability.h"
#include "infra/registry.h"
#include "model/records.h"
#include "model/workspace.h"

namespace morlisk::corvinth::testing {

inline const std::string kCheckDir = std::string(MORLISK_TESTDATA) + "/check";
inline const std::string kCorpus = MORLISK_CORPUS;

// A database kind of a query language, known to the catalogue under its name.
class fakeDatabase final : public infra::Database {
 public:
  fakeDatabase(std::string name, std::string language)
      : name_(std::move(name)), language_(std::move(language)) {}
  std::string Name() const override { return name_; }
  infra::Texts OutputNames() const override { return {}; }
  infra::StringMap Outputs(const std::string&, const std::string&) const override { return {}; }
  std::vector<json::Value> Resources(const infra::Texts&) const override { return {}; }
  infra::Language Language() const override { return language_; }
  std::string URL(const std::string&, const std::string&) const override { return name_; }

 private:
  std::string name_, language_;
};

inline infra::Kinds databaseKinds() {
  auto db = [](const char* name, const char* language) {
    return infra::BuiltIn{std::make_shared<fakeDatabase>(name, language), nullptr};
  };
  return {{"cratedb", db("cratedb", infra::kCrate)},
          {"mongodb", db("mongodb", infra::kMongo)},
          {"mysql", db("mysql", infra::kSQL)},
          {"postgres", db("postgres", infra::kSQL)}};
}

inline std::shared_ptr<const model::LoadedService> loadService(const std::string& name,
                                                               const std::string& dir,
                                                               const std::string& manifest) {
  auto text = base::ReadFile(manifest);
  EXPECT_TRUE(text.ok()) << manifest;
  auto decoded = model::DecodeService(text.ok() ? *text : "");
  EXPECT_TRUE(decoded.ok()) << manifest << ": " << decoded.error().Text();
  decoded->ApplyDefaults();
  auto svc = std::make_shared<model::LoadedService>();
  svc->Name = name;
  svc->Dir = dir;
  svc->Manifest = std::make_shared<const model::Service>(std::move(*decoded));
  svc->FromPath = true;
  return svc;
}

// The fixture's own services from its workspace file, and five services whose folder is a
// folder of the corpus, with their manifests kept in the fixture.
inline model::LoadedWorkspace fixtureWorkspace() {
  model::LoadedWorkspace lw;
  lw.File = kCheckDir + "/morlisk-workspace.yaml";
  auto ws = model::DecodeWorkspace(*base::ReadFile(lw.File));
  EXPECT_TRUE(ws.ok()) << ws.error().Text();
  ws->ApplyDefaults();
  for (const auto& [name, ref] : ws->Services) {
    std::string dir = kCheckDir + "/" + ref.Path;
    lw.Services[name] = loadService(name, dir, dir + "/morlisk.yaml");
  }
  const std::pair<std::string, std::string> corpus[] = {
      {"petstore", "openapi/swagger-petstore"},
      {"lights", "asyncapi/spec-v3.0.0"},
      {"lamps", "asyncapi/spec-v2.6.0"},
      {"library", "protobuf"},
      {"apps", "avro/apache-avro/multipleSchemas"},
  };
  for (const auto& [name, dir] : corpus) {
    lw.Services[name] =
        loadService(name, kCorpus + "/" + dir, kCheckDir + "/corpus/" + name + ".yaml");
  }
  lw.Workspace = std::make_shared<const model::Workspace>(std::move(*ws));
  return lw;
}

inline const model::LoadedWorkspace& fixture() {
  static const model::LoadedWorkspace ws = fixtureWorkspace();
  return ws;
}

// The fixture's services, as a failed lookup lists them.
inline constexpr char kKnown[] =
    "apps, billing, broken, lamps, library, lights, mailer, orders, petstore, reports, shipping";

// The error of a lookup of a service that the fixture lacks, as `brief` writes it.
inline std::string unknown(int line, const std::string& name) {
  return base::Format("%d: error: service [%s] is not in the workspace catalog (known: %s)", line,
                      name, kKnown);
}

// A diagnostic without its file, which every one of a test shares.
inline std::string brief(const Diagnostic& d) {
  return base::Format("%d: %s: %s", d.Line, d.Warning ? "warning" : "error", d.Msg);
}

class CheckTest : public ::testing::Test {
 protected:
  // The file as the catalog would parse it, in the fixture's scenario folder; the parser must
  // find no error in it, so that every diagnostic is the checker's.
  File parse(const std::string& text, const model::LoadedWorkspace& ws = fixture()) {
    ParseOptions options;
    options.root = ws.Root();
    auto [file, diags] = Parse(base::DirName(ws.File) + "/scenarios/t.corvinth", text, options);
    for (const Diagnostic& d : diags) {
      if (!d.Warning) ADD_FAILURE() << "parse: " << d.String() << "\n" << text;
    }
    return file;
  }

  std::vector<std::string> check(const std::string& text,
                                 const model::LoadedWorkspace& ws = fixture()) {
    std::vector<std::string> out;
    for (const Diagnostic& d : Check(ws, parse(text, ws))) out.push_back(brief(d));
    return out;
  }

  // One scenario whose steps start at line 4.
  static std::string scenario(const std::string& steps) {
    return "@flow('t')\n\nScenario: s\n" + steps;
  }

  infra::ScopedRegistry registry_{databaseKinds()};
};

// One row of a table test: the steps of one scenario and the diagnostics they give.
struct checkCase {
  std::string name;
  std::string steps;
  std::vector<std::string> want;
};

}  // namespace morlisk::corvinth::testing
