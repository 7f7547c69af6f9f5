#include "infra/placeholders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morlisk::infra {
namespace {

TEST(RenderTest, Table) {
  const StringMap kafka = {{"host", "kafka"}, {"port", "9092"}, {"url", "kafka:9092"}};
  struct Case {
    std::string text, want;
  };
  std::vector<Case> cases = {
      {"{{host}}:{{port}}", "kafka:9092"},
      {"{{ host }}:{{\tport\n}}", "kafka:9092"},
      {"{{ secret.TOKEN }}-{{url}}", "{{ secret.TOKEN }}-kafka:9092"},
      {"{{infra.postgres.url}}", "{{infra.postgres.url}}"},
      {"no placeholder", "no placeholder"},
      {"{{host}", "{{host}"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = Render(c.text, kafka, "ctx");
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(RenderTest, FirstMissingName) {
  auto r = Render("{{nope}} {{host}} {{other}}", {{"port", "1"}, {"host", "h"}},
                  "orders -> requires.infra.kafka.env.BROKERS");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "orders -> requires.infra.kafka.env.BROKERS: unknown output '{{nope}}'. Available: "
            "host, port");

  auto empty = Render("{{x}}", {}, "c");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "c: unknown output '{{x}}'. Available: ");
}

TEST(RenderFileTest, Addresses) {
  const StringMap addresses = {{"services.order-api.url", "http://order-api:8080"},
                               {"infra.kafka.bootstrapServers", "kafka:9092"}};
  struct Case {
    std::string text, want;
  };
  std::vector<Case> cases = {
      {"api={{services.order-api.url}}", "api=http://order-api:8080"},
      {"{{ infra.kafka.bootstrapServers }}", "kafka:9092"},
      {"{{infra.kafka.bootstrap-servers}}", "{{infra.kafka.bootstrap-servers}}"},
      {"{{url}} {{ secret.X }}", "{{url}} {{ secret.X }}"},
  };
  for (const Case& c : cases) {
    auto r = RenderFile(c.text, addresses, "ctx");
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }

  auto missing =
      RenderFile("{{infra.redis.url}} {{infra.s3.url}}", addresses, "svc -> conf/app.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "svc -> conf/app.yaml: unknown address '{{infra.redis.url}}'. The service can use what "
            "it has in requires: infra.kafka.bootstrapServers, services.order-api.url");

  auto nothing = RenderFile("{{services.a.url}}", {}, "svc -> f");
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().Text(),
            "svc -> f: unknown address '{{services.a.url}}'. The service can use what it has in "
            "requires: nothing");
}

TEST(ServiceOutputsTest, ThreeEntries) {
  EXPECT_EQ(ServiceOutputs("orders", 8080),
            (StringMap{{"url", "http://orders:8080"}, {"host", "orders"}, {"port", "8080"}}));
}

TEST(TemplateKeysTest, InOrderWithRepeats) {
  EXPECT_EQ(TemplateKeys("{{a}} {{ b }} {{a}} {{x.y}}"), (Texts{"a", "b", "a"}));
  EXPECT_TRUE(TemplateKeys("{{ secret.A }}").empty());
}

}  // namespace
}  // namespace morlisk::infra
