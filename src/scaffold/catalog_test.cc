#include "scaffold/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "model/records.h"
#include "yaml/yaml.h"

namespace morlisk::scaffold {
namespace {

const char kHeader[] =
    "apiVersion: morlisk.dev/v1alpha1\n"
    "kind: Workspace\n"
    "name: shop\n"
    "\n"
    "# One line for each service: the folder with its morlisk.yaml, or a repo: and ref: of git.\n"
    "services: {}\n";

TEST(Name, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Orders Service!", "orders-service"},
      {"123", "svc-123"},
      {"___", ""},
      {"My Shop", "my-shop"},
      {"Orders_API", "orders-api"},
      {"--a--b--", "a-b"},
      {std::string(60, 'a'), std::string(50, 'a')},
      {std::string(49, 'a') + "-bcd", std::string(49, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Name(in), want) << in;
}

TEST(TextHelpers, SquashWithoutTagOnService) {
  EXPECT_EQ(squash("DB_HOST"), "dbhost");
  EXPECT_EQ(squash("Kafka.Bootstrap-Servers"), "kafkabootstrapservers");
  const std::pair<std::string, std::string> images[] = {
      {"localhost:5000/shop/orders:1.2", "localhost:5000/shop/orders"},
      {"localhost:5000/shop/orders", "localhost:5000/shop/orders"},
      {"postgres@sha256:abc", "postgres"},
      {"postgres:16@sha256:abc", "postgres"},
      {"postgres", "postgres"},
      {"", ""},
  };
  for (const auto& [in, want] : images) EXPECT_EQ(withoutTag(in), want) << in;
  EXPECT_EQ(onService("http://payments:8080/api/"), "{{url}}/api");
  EXPECT_EQ(onService("https://payments/a%20b?x=1#f"), "{{url}}/a%20b");
  EXPECT_EQ(onService("http://payments:8080"), "{{url}}");
  EXPECT_EQ(onService("http://[bad"), "{{url}}");
}

TEST(Entry, FlowMapping) {
  EXPECT_EQ((Entry{.Path = "services/orders"}).text(), "{ path: services/orders }");
  EXPECT_EQ((Entry{.Path = "services/orders", .Version = "1.4"}).text(),
            "{ path: services/orders, version: \"1.4\" }");
  EXPECT_EQ((Entry{.Repo = "https://git.example.com/pay.git", .Ref = "main", .Dir = "svc"}).text(),
            "{ repo: https://git.example.com/pay.git, ref: main, dir: svc }");
  auto doc = yaml::Parse("a: { repo: https://git.example.com/pay.git, ref: main, dir: svc }");
  ASSERT_TRUE(doc.ok());
  model::ServiceRef ref;
  ASSERT_TRUE(model::Decode(doc->Entries()[0].second, ref).ok());
  EXPECT_EQ(ref.Repo, "https://git.example.com/pay.git");
}

TEST(AddToCatalog, Table) {
  struct Case {
    std::string name, in, service, want;
  };
  const Case cases[] = {
      {"the header's empty services become a block", kHeader, "orders",
       std::string(kHeader).replace(std::string(kHeader).find("services: {}"), 12, "services:") +
           "  orders: { path: services/orders }\n"},
      {"a four-space block, deeper lines and a comment before the next key",
       "name: shop\n"
       "services:\n"
       "    billing:\n"
       "        path: services/billing\n"
       "\n"
       "# the infrastructure\n"
       "infra: {}\n",
       "orders",
       "name: shop\n"
       "services:\n"
       "    billing:\n"
       "        path: services/billing\n"
       "    orders: { path: services/orders }\n"
       "\n"
       "# the infrastructure\n"
       "infra: {}\n"},
      {"carriage returns stay on every line", "name: shop\r\nservices:\r\n  a: { path: a }\r\n",
       "orders",
       "name: shop\r\nservices:\r\n  a: { path: a }\r\n  orders: { path: services/orders }\r\n"},
      {"no services key gives a block at the end", "name: shop", "orders",
       "name: shop\n\nservices:\n  orders: { path: services/orders }\n"},
      {"a null services line with its comment", "name: shop\nservices: ~  # none yet\n", "orders",
       "name: shop\nservices:\n  orders: { path: services/orders }\n"},
      {"a name that is a YAML word is quoted", kHeader, "null",
       std::string(kHeader).replace(std::string(kHeader).find("services: {}"), 12, "services:") +
           "  \"null\": { path: services/orders }\n"},
  };
  for (const Case& c : cases) {
    auto out = AddToCatalog(c.in, c.service, Entry{.Path = "services/orders"});
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(AddToCatalog, SecondServiceGoesBelowTheFirstAndReadsBack) {
  auto one = AddToCatalog(kHeader, "orders", Entry{.Path = "services/orders"});
  ASSERT_TRUE(one.ok());
  auto two = AddToCatalog(*one, "payments", Entry{.Path = "services/payments"});
  ASSERT_TRUE(two.ok()) << two.error().Text();
  EXPECT_NE(two->find("services:\n  orders: { path: services/orders }\n"
                      "  payments: { path: services/payments }\n"),
            std::string::npos)
      << *two;
  auto doc = yaml::Parse(*two);
  ASSERT_TRUE(doc.ok());
  model::Workspace ws;
  ASSERT_TRUE(model::Decode(*doc, ws).ok());
  EXPECT_EQ(ws.Services.size(), 2u);
  EXPECT_EQ(ws.Services.at("payments").Path, "services/payments");
}

TEST(AddToCatalog, Failures) {
  struct Case {
    std::string in, want;
  };
  const std::string by_hand =
      "cannot change 'services' of the workspace as it is written; add this line to it:\n"
      "  orders: { path: services/orders }";
  const Case cases[] = {
      {"services: { a: { path: a } }\n", by_hand},
      {"services:\n  orders: { path: x }\n", "'orders' is already in the workspace"},
      {"services: [a, b]\n", "cannot parse the workspace: line 1: cannot read a list as a map"},
      {"name: [\n", "cannot parse the workspace: yaml: line 2: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    auto out = AddToCatalog(c.in, "orders", Entry{.Path = "services/orders"});
    ASSERT_FALSE(out.ok()) << c.in;
    EXPECT_EQ(out.error().Text(), c.want) << c.in;
  }
}

class WriteNewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("scaffold");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(WriteNewTest, CreatesFoldersAndNeverReplaces) {
  std::string path = dir_ + "/a/b/morlisk.yaml";
  ASSERT_TRUE(WriteNew(path, "one\n").ok());
  EXPECT_EQ(*base::ReadFile(path), "one\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto again = WriteNew(path, "two\n");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), path + " is already there");
  EXPECT_EQ(*base::ReadFile(path), "one\n");

  // A link is refused too, even one whose target is missing.
  std::string link = dir_ + "/link.yaml";
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(WriteNew(link, "x").ok());
  EXPECT_FALSE(base::Exists(dir_ + "/elsewhere"));
}

}  // namespace
}  // namespace morlisk::scaffold
