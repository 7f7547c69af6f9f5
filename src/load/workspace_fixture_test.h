// A workspace on disk for the validation tests: the workspace file, one manifest per service
// and any other files, loaded for real and then validated, under a catalogue of stand-in kinds
// with the ten built-in names.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "infra/fake_kinds_test.h"
#include "load/loader.h"
#include "load/validate.h"

namespace morlisk::load::testing {

using Files = std::map<std::string, std::string>;
using Texts = std::vector<std::string>;

// Stand-in kinds that add no messages of their own, except s3's requirement check, so that a
// row's expected lists hold only what the row is about.
inline infra::Kinds quietKinds() {
  using infra::testing::Behaviour;
  using infra::testing::make;
  auto db = [](const std::string& name, const std::string& language) {
    Behaviour b{name};
    b.language = language;
    return make<infra::Database>(b);
  };
  Behaviour s3{"s3"};
  s3.check_messages = {"s3 checked"};
  infra::Kinds kinds;
  for (const char* name : {"kafka", "rabbitmq", "sqs", "redis", "consul"}) {
    kinds[name] = {make<>(Behaviour{name}), nullptr};
  }
  kinds["s3"] = {make<infra::Checker>(s3), nullptr};
  kinds["postgres"] = {db("postgres", infra::kSQL), nullptr};
  kinds["mysql"] = {db("mysql", infra::kSQL), nullptr};
  kinds["mongodb"] = {db("mongodb", infra::kMongo), nullptr};
  kinds["cratedb"] = {db("cratedb", infra::kCrate), nullptr};
  return kinds;
}

// A manifest that passes every check.
inline constexpr char kGood[] = "image: {repository: r}\nhealth: /health\n";

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::MakeTempDir("validate");
    ASSERT_TRUE(tmp.ok()) << tmp.error().Text();
    tmp_ = *tmp;
    ws_ = tmp_ + "/ws";
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  // Writes the workspace ("name: shop", then `workspace`, then a catalog entry
  // "services/<key>" for each manifest unless `workspace` has its own "services:"), the
  // manifests and the files, and validates what loads.
  Result validate(const std::string& workspace, const Files& manifests, const Files& files = {}) {
    auto lw = loaded(workspace, manifests, files);
    if (!lw.ok()) {
      ADD_FAILURE() << lw.error().Text();
      return {};
    }
    return Validate(*lw);
  }

  // The same files, loaded but not validated.
  base::Result<model::LoadedWorkspace> loaded(const std::string& workspace, const Files& manifests,
                                              const Files& files = {}) {
    (void)base::RemoveAll(ws_);
    std::string text = "name: shop\n" + workspace;
    if (workspace.find("services:") == std::string::npos && !manifests.empty()) {
      text += "services:\n";
      for (const auto& [key, m] : manifests)
        text += "  " + key + ": {path: services/" + key + "}\n";
    }
    write("morlisk-workspace.yaml", text);
    for (const auto& [key, m] : manifests) write("services/" + key + "/morlisk.yaml", m);
    for (const auto& [path, content] : files) write(path, content);
    return WorkspaceWith(base::Context::Background(), ws_ + "/morlisk-workspace.yaml", {}, {},
                         nullptr, false, nullptr);
  }

  // A content beginning "->" makes a symbolic link to the rest.
  void write(const std::string& path, const std::string& content) {
    std::string full = ws_ + "/" + path;
    ASSERT_TRUE(base::MakeDirs(base::DirName(full)).ok());
    if (content.starts_with("->")) {
      ASSERT_EQ(::symlink(content.substr(2).c_str(), full.c_str()), 0);
    } else {
      ASSERT_TRUE(base::WriteFile(full, content).ok());
    }
  }

  // "{ws}" in the expected texts stands for the workspace folder.
  Texts expand(Texts texts) {
    for (std::string& t : texts) t = base::ReplaceAll(t, "{ws}", ws_);
    return texts;
  }

  infra::ScopedRegistry registry_{quietKinds()};
  std::string tmp_;
  std::string ws_;
};

}  // namespace morlisk::load::testing
