/*
 * Runs ServiceFiles against a temporary workspace on disk, with an orders service that requires a
 * cache and a billing service. The fixture builds the folder and the catalog anew for each test,
 * and two helpers turn a file list into a manifest and a manifest into a loaded service. The tests
 * cover filled and untouched placeholders, an empty file list, error texts, and how source paths
 * are confined with and without a repository.
 */
#include "render/service_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

namespace morlisk::render {
namespace {

class ServiceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::MakeTempDir("render-files");
    ASSERT_TRUE(tmp.ok()) << tmp.error().Text();
    tmp_ = *tmp;
    dir_ = tmp_ + "/ws/services/orders";
    ASSERT_TRUE(base::MakeDirs(dir_ + "/conf").ok());

    auto ws = std::make_shared<model::Workspace>();
    // A kind of the workspace's own, so that the addresses do not depend on the built-in kinds.
    ws->Infra["cache"] = model::InfraSpec{.Image = "redis:7", .Port = 6379};
    ws_.File = tmp_ + "/ws/morlisk-workspace.yaml";
    ws_.Workspace = ws;
    auto billing = std::make_shared<model::Service>();
    billing->Port = 9000;
    ws_.Services["billing"] = std::make_shared<model::LoadedService>(
        model::LoadedService{.Name = "billing", .Dir = tmp_ + "/b", .Manifest = billing});
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  // Reads dir_ at the time of the call, so a test may point it elsewhere first. With repo left
  // empty, source paths are confined to the service folder; with a repo they may reach other
  // folders of that checkout.
  model::LoadedService service(model::Service manifest, std::string repo = "") {
    return model::LoadedService{.Name = "orders",
                                .Dir = dir_,
                                .Manifest = std::make_shared<model::Service>(std::move(manifest)),
                                .Repo = std::move(repo)};
  }
  // Makes six addresses available: host, port and url for both cache and billing. The error for an
  // address not required lists them all.
  model::Service requiring(model::StringMap files) {
    model::Service m;
    m.Port = 8080;
    m.Requires.Infra["cache"] = {};
    m.Requires.Services["billing"] = {};
    m.Files = std::move(files);
    return m;
  }

  std::string tmp_;
  std::string dir_;
  model::LoadedWorkspace ws_;
};

// One source is mounted twice to show that each mount path gets its own entry. Spaces inside the
// braces make no difference, and placeholders that are not infra or services addresses keep their
// text.
TEST_F(ServiceFilesTest, FillsAddressesAndKeepsSecrets) {
  ASSERT_TRUE(base::WriteFile(dir_ + "/conf/app.yaml",
                              "billing: {{ services.billing.url }}\n"
                              "cache: {{infra.cache.host}}:{{infra.cache.port}}\n"
                              "password: {{secret.DB_PASSWORD}}\n"
                              "other: {{name}}\n")
                  .ok());
  auto files = ServiceFiles(ws_, service(requiring({{"/etc/app.yaml", "conf/app.yaml"},
                                                    {"/etc/copy.yaml", "conf/app.yaml"}})));
  ASSERT_TRUE(files.ok()) << files.error().Text();
  std::string want =
      "billing: http://billing:9000\n"
      "cache: cache:6379\n"
      "password: {{secret.DB_PASSWORD}}\n"
      "other: {{name}}\n";
  EXPECT_EQ(*files, (std::map<std::string, std::string>{{"/etc/app.yaml", want},
                                                        {"/etc/copy.yaml", want}}));
}

// The requirements are still resolved here, so this also shows that they add no entries of their
// own.
TEST_F(ServiceFilesTest, WithoutFilesGivesNothing) {
  auto files = ServiceFiles(ws_, service(requiring({})));
  ASSERT_TRUE(files.ok()) << files.error().Text();
  EXPECT_TRUE(files->empty());
}

TEST_F(ServiceFilesTest, ReportsTheFirstProblem) {
  ASSERT_TRUE(base::WriteFile(dir_ + "/conf/kafka.conf", "{{infra.kafka.brokers}}").ok());
  ASSERT_TRUE(base::WriteFile(tmp_ + "/secret.env", "TOKEN=x").ok());
  // The link sits inside conf but its target does not, so this case passes only if links are
  // followed before the path is judged.
  ASSERT_EQ(::symlink((tmp_ + "/secret.env").c_str(), (dir_ + "/conf/link.env").c_str()), 0);
  // A plain blocking open of a pipe that has no writer would hang the test, so the reader has to
  // refuse it by file type.
  ASSERT_EQ(::mkfifo((dir_ + "/conf/pipe").c_str(), 0644), 0);
  // The path that is tried when a source leads out of the folder. The fixture makes no .git
  // folder, so opening it gives the missing-file error.
  const std::string outside = "open " + dir_ + "/.git/outside of the service folder: ";

  // This manifest and the next mount no files, so their errors can come only from resolving the
  // requirements.
  model::Service unknown_kind = requiring({});
  unknown_kind.Requires.Infra["nope"] = {};
  model::Service unknown_service = requiring({});
  unknown_service.Requires.Services["ghost"] = {};

  struct Case {
    std::string name;
    model::Service manifest;
    std::string want;
  } cases[] = {
      {"unknown service", unknown_service, "service 'ghost' is not in the workspace catalog"},
      {"missing file", requiring({{"/a", "conf/missing"}}),
       "orders: files: open " + dir_ + "/conf/missing: no such file or directory"},
      {"out of the folder", requiring({{"/a", "../../morlisk-workspace.yaml"}}),
       "orders: files: " + outside + "no such file or directory"},
      {"a link out of the folder", requiring({{"/a", "conf/link.env"}}),
       "orders: files: " + outside + "no such file or directory"},
      {"not a regular file", requiring({{"/a", "conf/pipe"}}),
       "orders: files: open " + dir_ + "/conf/pipe: not a regular file"},
      {"an address not required", requiring({{"/a", "conf/kafka.conf"}}),
       "orders -> conf/kafka.conf: unknown address '{{infra.kafka.brokers}}'. The service can "
       "use what it has in requires: infra.cache.host, infra.cache.port, infra.cache.url, "
       "services.billing.host, services.billing.port, services.billing.url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = ServiceFiles(ws_, service(c.manifest));
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error().Text(), c.want);
  }

  // The kind's own error, whose list of supported kinds grows with the catalogue.
  auto files = ServiceFiles(ws_, service(unknown_kind));
  ASSERT_FALSE(files.ok());
  EXPECT_TRUE(files.error().Text().starts_with("unknown infra capability 'nope' (supported: "))
      << files.error().Text();
}

TEST_F(ServiceFilesTest, KeepsRepositoryFilesInsideTheCheckout) {
  std::string repo = tmp_ + "/clone";
  ASSERT_TRUE(base::MakeDirs(repo + "/svc").ok());
  ASSERT_TRUE(base::WriteFile(repo + "/shared.conf", "shared").ok());
  // From svc, ../shared.conf is still inside clone, while ../../x lands one level above it.
  // TearDown removes tmp_, so moving dir_ leaves nothing behind.
  dir_ = repo + "/svc";
  EXPECT_EQ(service({}, repo).Confined("../shared.conf"), repo + "/shared.conf");
  EXPECT_EQ(service({}, repo).Confined("../../x"), repo + "/.git/outside of the repository");
  EXPECT_EQ(service({}).Confined("../shared.conf"), dir_ + "/.git/outside of the service folder");
}

}  // namespace
}  // namespace morlisk::render
