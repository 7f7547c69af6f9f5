/*
 * Checks the manifest writer in two ways: against the exact text it should give, and by loading
 * that text with the project's own YAML parser and model decoder. The value test runs a table
 * through scalar and text, while the manifest tests fill a Manifest by hand and look at its text,
 * its loaded form or both. readBack does the loading, so a layout that looks right but does not
 * load still fails.
 */
#include "scaffold/manifest.h"

#include <gtest/gtest.h>

#include "model/records.h"
#include "yaml/yaml.h"

namespace morlisk::scaffold {
namespace {

// The manifest as the loader reads it.
model::Service readBack(const std::string& text) {
  model::Service svc;
  auto doc = yaml::Parse(text);
  EXPECT_TRUE(doc.ok()) << doc.error().Text();
  // EXPECT does not stop the function, so this return keeps a failed parse from being
  // dereferenced; the caller then sees a default Service.
  if (!doc.ok()) return svc;
  auto r = model::Decode(*doc, svc);
  EXPECT_TRUE(r.ok()) << r.error().Text() << "\n" << text;
  return svc;
}

TEST(Values, ScalarTextAndQuoted) {
  struct Case {
    std::string value, scalar, text;
  };
  // Each row gives the input, its scalar form and its text form. The two forms differ only for
  // 8080, which scalar leaves as a number.
  const Case cases[] = {
      {"8080", "8080", "\"8080\""},
      {"orders", "orders", "orders"},
      {"/health", "/health", "/health"},
      {"api.v1", "api.v1", "api.v1"},
      {"shop/orders:1.2", "shop/orders:1.2", "shop/orders:1.2"},
      {"true", "\"true\"", "\"true\""},
      {"null", "\"null\"", "\"null\""},
      {"1.5", "\"1.5\"", "\"1.5\""},
      {"", "\"\"", "\"\""},
      {"a b", "\"a b\"", "\"a b\""},
      {"{{url}}", "\"{{url}}\"", "\"{{url}}\""},
      {"it's", "\"it's\"", "\"it's\""},
      {"key:", "\"key:\"", "\"key:\""},
      {"-v", "\"-v\"", "\"-v\""},
      // Plain for the project's reader, but booleans to a YAML 1.1 reader.
      {"yes", "\"yes\"", "\"yes\""},
      {"on", "\"on\"", "\"on\""},
      {"say \"hi\"\n\\", "\"say \\\"hi\\\"\\n\\\\\"", "\"say \\\"hi\\\"\\n\\\\\""},
      {"<a&b>", "\"<a&b>\"", "\"<a&b>\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar(c.value), c.scalar) << c.value;
    EXPECT_EQ(text(c.value), c.text) << c.value;
    // Whatever the form, the project's reader gets the text back.
    auto doc = yaml::Parse("v: " + text(c.value));
    ASSERT_TRUE(doc.ok()) << c.value;
    std::string back;
    ASSERT_TRUE(yaml::Decode(doc->Entries()[0].second, back).ok());
    EXPECT_EQ(back, c.value);
  }
  // quoted does not weigh the content, so even a whole number gets quotes, and a control character
  // becomes a JSON escape.
  EXPECT_EQ(quoted("8080"), "\"8080\"");
  EXPECT_EQ(quoted("\x01"), "\"\\u0001\"");
}

TEST(ManifestText, ImageServiceWithEverything) {
  Manifest m;
  m.Name = "orders";
  m.Repository = {"shop/orders", ""};
  m.Port = {"8080", "the compose file"};
  m.Health = {"/health", "healthcheck of the compose file"};
  m.Memory = "512Mi";
  m.Env = {{"LOG_LEVEL", "debug"}};
  m.Infra["postgres"] = Need{"the compose file", "orders", {{"DB_HOST", "{{host}}"}}};
  // The full text is compared, blank lines included, so a change to the order or spacing in Text()
  // has to be made here too.
  const std::string want =
      "apiVersion: morlisk.dev/v1alpha1\n"
      "kind: Service\n"
      "name: orders\n"
      "\n"
      "image:\n"
      "  repository: shop/orders\n"
      "\n"
      "port: 8080  # the compose file\n"
      "health: /health  # healthcheck of the compose file\n"
      "resources: { memory: 512Mi }\n"
      "\n"
      "env:\n"
      "  LOG_LEVEL: debug\n"
      "\n"
      "provides:\n"
      "  http:\n"
      "    openapi: api/openapi.yaml  # TODO: its OpenAPI, in the project (worker: true, in "
      "place of it, if it has no HTTP port)\n"
      "\n"
      "requires:\n"
      "  infra:\n"
      "    postgres:  # the compose file\n"
      "      database: orders\n"
      "      env:\n"
      "        DB_HOST: \"{{host}}\"\n";
  EXPECT_EQ(m.Text(), want);

  model::Service back = readBack(m.Text());
  EXPECT_EQ(back.Name, "orders");
  ASSERT_TRUE(back.Image.has_value());
  EXPECT_EQ(back.Image->Repository, "shop/orders");
  EXPECT_EQ(back.Port, 8080);
  EXPECT_EQ(back.Health, "/health");
  EXPECT_EQ(back.Resources.Memory, "512Mi");
  EXPECT_EQ(back.Env.at("LOG_LEVEL"), "debug");
  EXPECT_EQ(back.Requires.Infra.at("postgres").Database, "orders");
  EXPECT_EQ(back.Requires.Infra.at("postgres").Env.at("DB_HOST"), "{{host}}");
}

TEST(ManifestText, BuiltServiceHasNoMemoryAndABuildBlock) {
  Manifest m;
  m.Name = "web";
  m.Build = {"dockerfile", "the compose file"};
  m.Dockerfile = "../../Dockerfile";
  m.Context = "../..";
  m.Port = {"8080",
            "TODO: its HTTP port was not found (worker: true, in place of it, if it "
            "has none)"};
  m.Health = {"/ready", "healthcheck of the compose file"};
  m.HealthPort = {"9090", ""};
  std::string t = m.Text();
  // Only the middle of the manifest is compared, from image to the start of provides. The
  // repository is a comment here, so once loaded, image holds nothing but the build block.
  EXPECT_NE(t.find("image:\n"
                   "  # repository: registry.example.com/your-team/web  # its published image, "
                   "for who does not build it\n"
                   "  build:\n"
                   "    type: dockerfile  # the compose file\n"
                   "    dockerfile: \"../../Dockerfile\"\n"
                   "    context: \"../..\"\n"
                   "\n"
                   "port: 8080  # TODO: its HTTP port was not found (worker: true, in place of "
                   "it, if it has none)\n"
                   "health: /ready  # healthcheck of the compose file\n"
                   "healthPort: 9090\n"
                   "\n"
                   "provides:\n"),
            std::string::npos)
      << t;
  // Memory was left empty, which drops the whole resources line rather than writing an empty one.
  EXPECT_EQ(t.find("resources:"), std::string::npos);
  model::Service back = readBack(t);
  ASSERT_TRUE(back.Image.has_value() && back.Image->Build.has_value());
  EXPECT_EQ(back.Image->Build->Type, "dockerfile");
  EXPECT_EQ(back.Image->Build->Dockerfile, "../../Dockerfile");
  EXPECT_EQ(back.Image->Build->Context, "../..");
  EXPECT_EQ(back.HealthPort, 9090);
}

TEST(ManifestText, NeitherImageNorBuildLeavesATodo) {
  Manifest m;
  m.Name = "tool";
  m.Port = {"8080", ""};
  std::string t = m.Text();
  // The blank line right after the commented repository shows that image has no other content.
  // With an empty Where, the port stands alone on its line.
  EXPECT_NE(t.find("image:\n  # repository: registry.example.com/your-team/tool  # TODO: its "
                   "published image\n\nport: 8080\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("build:"), std::string::npos);
  EXPECT_EQ(t.find("requires:"), std::string::npos);
}

TEST(ManifestText, RequirementsSortedWithEmptyFormsAndSqueezedComments) {
  Manifest m;
  m.Name = "api";
  // The line feed and the runs of blanks come out as single spaces, and the blank at the end is
  // dropped.
  m.Port = {"80", "the\n compose   file "};
  // The map sorts the names, so the output has ALPHA, MID, ZED whatever the order here. The empty
  // value must still appear, as "", because env writes each variable it is given.
  m.Env = {{"ZED", "8080"}, {"ALPHA", ""}, {"MID", "{{url}}"}};
  m.Infra["redis"] = Need{"depends_on", "", {}};
  m.Infra["mysql"] = Need{"the compose file", "", {{"PASS", "{{password}}"}, {"A", "{{host}}"}}};
  m.Services["payments"] = {};
  m.Services["billing"] = {{"BILLING_URL", "{{url}}/v1"}};
  const std::string tail =
      "port: 80  # the compose file\n"
      "\n"
      "env:\n"
      "  ALPHA: \"\"\n"
      "  MID: \"{{url}}\"\n"
      "  ZED: \"8080\"\n"
      "\n"
      "provides:\n"
      "  http:\n"
      "    openapi: api/openapi.yaml  # TODO: its OpenAPI, in the project (worker: true, in "
      "place of it, if it has no HTTP port)\n"
      "\n"
      "requires:\n"
      "  infra:\n"
      "    mysql:  # the compose file\n"
      "      env:\n"
      "        A: \"{{host}}\"\n"
      "        PASS: \"{{password}}\"\n"
      "    redis: {}  # depends_on\n"
      "  services:\n"
      "    billing:\n"
      "      env:\n"
      "        BILLING_URL: \"{{url}}/v1\"\n"
      "    payments: {}\n";
  std::string t = m.Text();
  // Without this check a shorter text would make the subtraction below wrap around, and substr
  // would throw instead of reporting a mismatch.
  ASSERT_GE(t.size(), tail.size());
  EXPECT_EQ(t.substr(t.size() - tail.size()), tail) << t;
  model::Service back = readBack(t);
  EXPECT_EQ(back.Env.at("ZED"), "8080");
  // An entry written as {} has to come through loading as a present key with nothing in it.
  EXPECT_EQ(back.Requires.Services.count("payments"), 1u);
  EXPECT_EQ(back.Requires.Infra.count("redis"), 1u);
}

TEST(ManifestText, NamesThatAreYamlWordsReadBack) {
  Manifest m;
  // Written plain, this name would load as a YAML null instead of a text.
  m.Name = "null";
  m.Port = {"8080", ""};
  EXPECT_EQ(readBack(m.Text()).Name, "null");
}

}  // namespace
}  // namespace morlisk::scaffold
