// There is no MongoDB server here: these tests cover what the agent decides before and without
// one (refused filters, bad URLs and documents, an unreachable server within the time limit).
#include "agent/mongo.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace morlisk::agent {
namespace {

TEST(MongoTest, RefusalsAndFailures) {
  std::string closed = "mongodb://127.0.0.1:" + std::to_string(base::FreeLoopbackPort());
  struct Case {
    agentapi::MongoRequest req;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{closed + "/shop", "orders", R"({"total":{"$gt":1}})"},
            "the filter of orders uses the operator $gt, which the agent does not run"},
           {{closed + "/shop", "orders", R"({"$where":"1"})"},
            "the filter of orders uses the operator $where, which the agent does not run"},
           {{closed + "/shop", "orders", "[1]"}, "the filter of orders is not a JSON object"},
           {{"notmongo://x", "", "{}"}, "the MongoDB URL is not valid: "},
           {{closed, "orders", "{}"}, "the MongoDB URL names no database"},
           {{closed + "/shop", "", "{bad"}, "the MongoDB document is not extended JSON: "},
           {{closed + "/shop", "orders", R"({"id":1})"}, "the MongoDB query of orders failed: "},
           {{closed + "/shop", "", R"({"ping":1})"}, "the MongoDB command failed: "},
       }) {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(300));
    auto r = Mongo(ctx, c.req);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace morlisk::agent
