#include "infra/urls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace morlisk::infra {
namespace {

TEST(URLsTest, DatabaseURLKeepsEachPartWhole) {
  struct Case {
    std::string user, password, database;
    std::string want;
  };
  std::vector<Case> cases = {
      {"morlisk", "pobrank", "orders", "postgres://morlisk:pobrank@db:5432/orders"},
      {"morlisk", "p@ss:w/rd?#%+ &", "a b/c?d#e",
       "postgres://morlisk:p%40ss%3Aw%2Frd%3F%23%25%2B%20%26@db:5432/a%20b%2Fc%3Fd%23e"},
      {"crate", "", "doc", "postgres://crate@db:5432/doc"},
      {"", "", "doc", "postgres://db:5432/doc"},
      {"m", "x", "caf\xc3\xa9-1.2_~", "postgres://m:x@db:5432/caf%C3%A9-1.2_~"},
  };
  for (const Case& c : cases) {
    std::string url = DatabaseURL("postgres", c.user, c.password, "db", 5432, c.database);
    EXPECT_EQ(url, c.want);
    // A URL reader gets the parts back as they were.
    auto parsed = base::ParseUrl(url);
    ASSERT_TRUE(parsed.ok()) << url;
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password.value_or(""), c.password);
    EXPECT_EQ(parsed->host, "db");
    EXPECT_EQ(parsed->path, "/" + c.database);
  }
}

}  // namespace
}  // namespace morlisk::infra
