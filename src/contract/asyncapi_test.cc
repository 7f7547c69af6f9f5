/*
 * Checks how AsyncAPI documents load, from small ones written into a temporary service folder to
 * the published examples of a corpus. Most tests write a document, load it with LoadAsyncAPI, and
 * then compare the topics or validate sample values against the payload schemas, often through
 * Accepts. A sample that one schema takes and another refuses shows which schema was read and in
 * which place. Failing documents are compared by a part of their error text.
 */
#include "contract/asyncapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "contract/check.h"
#include "contract/document.h"
#include "contract/testing.h"
#include "json/testing.h"

namespace morlisk::contract {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Whether each payload of `channel` accepts `value`.
std::vector<bool> Accepts(const AsyncAPI& doc, const std::string& channel, std::string_view value) {
  // One answer per payload, in the order of the list. An unknown channel makes at() throw, which
  // fails the test instead of passing as an empty list.
  std::vector<bool> out;
  for (const Schema* s : doc.Payloads.at(channel))
    out.push_back(Validate(s, json::MustParse(value), kFull).empty());
  return out;
}

TEST(AsyncAPITest, Version2Channels) {
  TempService svc;
  // Here subscribe is written before publish, to show that the order in the document does not
  // matter. The key 200 is a number in YAML and has to come out as the text "200".
  svc.Write("events/api.yaml", R"(asyncapi: 2.6.0
channels:
  orders:
    subscribe:
      message:
        payload: {type: integer}
    publish:
      message:
        payload: {type: string}
  both:
    publish:
      message:
        oneOf:
          - payload: {type: string}
          - payload: {type: boolean}
          - name: no payload
  quiet: {}
  200:
    publish: {message: {payload: {type: object}}}
)");
  auto doc = LoadAsyncAPI(svc.Of("events/api.yaml"));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ((*doc)->Version, "2.6.0");
  EXPECT_THAT((*doc)->Topics(), ElementsAre("200", "both", "orders", "quiet"));
  // publish first, then subscribe; oneOf alternatives in order.
  EXPECT_THAT(Accepts(**doc, "orders", R"("x")"), ElementsAre(true, false));
  // Three alternatives give two answers, because the one without a payload is skipped.
  EXPECT_THAT(Accepts(**doc, "both", "true"), ElementsAre(false, true));
  EXPECT_THAT((*doc)->Payloads.at("quiet"), IsEmpty());
}

TEST(AsyncAPITest, Version3Channels) {
  TempService svc;
  // One channel has an address of its own; the null and the empty address both leave the key as
  // the name.
  svc.Write("api.json", R"({"asyncapi": "3.0.0",
    "channels": {
      "orderCreated": {"address": "orders.created",
        "messages": {"m": {"payload": {"type": "string"}}}},
      "orderDeleted": {"address": null,
        "messages": {"m": {"payload": {"schemaFormat": "application/schema+json;version=draft-07",
                                       "schema": {"type": "integer"}}}}},
      "empty": {"address": ""}
    }})");
  auto doc = LoadAsyncAPI(svc.Of("api.json"));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  // Sorted by bytes, so the capital D of "orderDeleted" comes before the small s of
  // "orders.created".
  EXPECT_THAT((*doc)->Topics(), ElementsAre("empty", "orderDeleted", "orders.created"));
  EXPECT_THAT(Accepts(**doc, "orders.created", R"("x")"), ElementsAre(true));
  // The multi-format object contributes its inner schema.
  EXPECT_THAT(Accepts(**doc, "orderDeleted", "1"), ElementsAre(true));
  EXPECT_THAT(Accepts(**doc, "orderDeleted", R"("x")"), ElementsAre(false));
}

TEST(ParseDocumentTest, PlainKeysTakeTheirPlainText) {
  struct Case {
    std::string yaml;
    std::string plain;  // the key with plain_keys
    std::string as_is;  // the key without
  };
  // Unquoted keys are read as YAML values first and then written plainly: 3.0 becomes "3", 0x10
  // becomes "16" and 1e3 becomes "1000". Quoted keys are text already and stay as they are.
  // Without plain_keys the spelling of the document is kept, save for ~, which becomes an empty
  // key.
  const Case cases[] = {
      {"3.0: x", "3", "3.0"},         {"3: x", "3", "3"},          {"0x10: x", "16", "0x10"},
      {"~: x", "<nil>", ""},          {"true: x", "true", "true"}, {"1e3: x", "1000", "1e3"},
      {"False: x", "false", "False"}, {"'3.0': x", "3.0", "3.0"},  {"\"~\": x", "~", "~"},
  };
  // The one key of a document, or the error.
  auto key_of = [](const std::string& yaml, bool plain_keys) -> std::string {
    auto v = parseDocument(yaml, "api.yaml", plain_keys);
    if (!v.ok()) return v.error().Text();
    // A document that is not a single-key object is returned whole as JSON, so a mismatch shows
    // what was parsed.
    return v->is_object() && v->as_object().size() == 1 ? v->as_object().begin()->first
                                                        : json::Write(*v);
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_of(c.yaml, true), c.plain) << c.yaml;
    EXPECT_EQ(key_of(c.yaml, false), c.as_is) << c.yaml;
  }
  // Two keys that read the same once written plain are one key twice.
  EXPECT_THAT(key_of("3.0: a\n3: b\n", true),
              HasSubstr("api.yaml: line 2: mapping key '3' already defined"));
}

TEST(AsyncAPITest, ChannelsNamedByNumbers) {
  TempService svc;
  // The channel 2.50 loses its trailing zero and 0x10 becomes 16. As texts, "16" sorts before
  // "2.5".
  svc.Write("v2.yaml", R"(asyncapi: 2.6.0
channels:
  2.50:
    publish: {message: {payload: {type: string}}}
  0x10: {}
)");
  auto v2 = LoadAsyncAPI(svc.Of("v2.yaml"));
  ASSERT_TRUE(v2.ok()) << v2.error().Text();
  EXPECT_THAT((*v2)->Topics(), ElementsAre("16", "2.5"));
  EXPECT_THAT(Accepts(**v2, "2.5", R"("x")"), ElementsAre(true));

  // The number 1.0 becomes "1" while the quoted '1.0' keeps its text, so they remain two channels.
  // The message key `true` is no string in YAML either and must not stop the load.
  svc.Write("v3.yaml", R"(asyncapi: 3.0.0
channels:
  1.0:
    messages:
      true: {payload: {type: integer}}
  '1.0': {}
)");
  auto v3 = LoadAsyncAPI(svc.Of("v3.yaml"));
  ASSERT_TRUE(v3.ok()) << v3.error().Text();
  EXPECT_THAT((*v3)->Topics(), ElementsAre("1", "1.0"));
  EXPECT_THAT(Accepts(**v3, "1", "7"), ElementsAre(true));
}

TEST(AsyncAPITest, SchemaFormatsThatAreNoJsonSchema) {
  TempService svc;
  // The two payloads cover both shapes of `schema`: a text for protobuf and an object for RAML.
  // Each must still leave one schema in the list, and that schema accepts the sample.
  svc.Write("api.yaml", R"(asyncapi: 3.0.0
channels:
  proto:
    messages:
      m:
        payload:
          schemaFormat: application/vnd.google.protobuf;version=3
          schema: "message Order { string id = 1; }"
  raml:
    messages:
      m:
        payload: {schemaFormat: application/raml+yaml;version=1.0, schema: {type: record}}
)");
  // In this version the format stands on the message, beside the payload. The payload is written
  // like an Avro record, but the unknown format keeps it from being read as one.
  svc.Write("api2.yaml", R"(asyncapi: 2.6.0
channels:
  unknown:
    publish:
      message:
        schemaFormat: application/x-custom
        payload: {type: record, name: Order, fields: []}
)");
  auto doc = LoadAsyncAPI(svc.Of("api.yaml"));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_THAT(Accepts(**doc, "proto", R"({"id": "1"})"), ElementsAre(true));
  EXPECT_THAT(Accepts(**doc, "raml", R"({"id": "1"})"), ElementsAre(true));
  auto v2 = LoadAsyncAPI(svc.Of("api2.yaml"));
  ASSERT_TRUE(v2.ok()) << v2.error().Text();
  EXPECT_THAT(Accepts(**v2, "unknown", R"({"id": "1"})"), ElementsAre(true));
}

TEST(AsyncAPITest, AvroPayloadsAreReadAsAvro) {
  TempService svc;
  // The union of null and string lets `note` be null, and its default lets it be absent; `id` has
  // neither and is required.
  svc.Write("api.yaml", R"(asyncapi: 3.0.0
channels:
  orders:
    messages:
      created:
        payload:
          schemaFormat: application/vnd.apache.avro;version=1.9.0
          schema:
            type: record
            name: Order
            fields:
              - {name: id, type: string}
              - {name: note, type: ["null", string], default: null}
)");
  // The same format with the +yaml suffix, given on the message this time. An Avro long takes the
  // number 7 and refuses the text "7".
  svc.Write("api2.yaml", R"(asyncapi: 2.6.0
channels:
  orders:
    publish:
      message:
        schemaFormat: application/vnd.apache.avro+yaml;version=1.9.0
        payload: {type: record, name: Order, fields: [{name: id, type: long}]}
)");
  // A record without fields is no valid Avro schema. The load has to fail and name the channel,
  // not fall back to accepting anything.
  svc.Write("bad.yaml", R"(asyncapi: 2.6.0
channels:
  orders:
    publish:
      message:
        schemaFormat: application/vnd.apache.avro;version=1.9.0
        payload: {type: record, name: Order}
)");
  auto doc = LoadAsyncAPI(svc.Of("api.yaml"));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const Schema* order = (*doc)->Payloads.at("orders").at(0);
  EXPECT_THAT(Validate(order, json::MustParse(R"({"id": "1", "note": null})"), kFull), IsEmpty());
  // Two faults in one value: the wrong type of `note` is reported before the missing `id`.
  EXPECT_THAT(
      Validate(order, json::MustParse(R"({"note": 2})"), kFull),
      ElementsAre("$.note: expected string, got integer", "$: missing required field 'id'"));

  auto v2 = LoadAsyncAPI(svc.Of("api2.yaml"));
  ASSERT_TRUE(v2.ok()) << v2.error().Text();
  EXPECT_THAT(Accepts(**v2, "orders", R"({"id": 7})"), ElementsAre(true));
  EXPECT_THAT(Accepts(**v2, "orders", R"({"id": "7"})"), ElementsAre(false));

  auto bad = LoadAsyncAPI(svc.Of("bad.yaml"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr("payload of orders: "));
}

TEST(AsyncAPITest, References) {
  TempService svc;
  // `created` leads into another file, `moved` stays in this one and reaches the other file in a
  // second step. The file name is relative to the events folder, and a~1b stands for the key a/b.
  svc.Write("events/api.yaml", R"(asyncapi: 3.0.0
channels:
  orders:
    messages:
      created: {$ref: 'common.yaml#/components/messages/Created'}
      moved: {$ref: '#/components/messages/Moved', description: dropped}
components:
  messages:
    Moved:
      payload: {$ref: 'common.yaml#/components/schemas/a~1b'}
)");
  // The reference inside Created begins with '#', so it must be looked up in common.yaml, although
  // the load began in api.yaml, which has no schemas at all.
  svc.Write("events/common.yaml", R"(components:
  messages:
    Created:
      payload: {$ref: '#/components/schemas/Order'}
  schemas:
    Order:
      type: object
      required: [id]
      properties: {id: {type: string}}
    a/b: {type: integer}
)");
  auto doc = LoadAsyncAPI(svc.Of("events/api.yaml"));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  // Messages in the order of their keys.
  ASSERT_THAT((*doc)->Payloads.at("orders"), SizeIs(2));
  EXPECT_THAT(Validate((*doc)->Payloads.at("orders")[0], json::MustParse("{}"), kFull),
              ElementsAre("$: missing required field 'id'"));
  // The first schema wants an object and refuses 7; the second is the integer behind a~1b.
  EXPECT_THAT(Accepts(**doc, "orders", "7"), ElementsAre(false, true));
}

TEST(AsyncAPITest, Failures) {
  // `doc` becomes api.yaml and `error` is a part of the expected text. Several cases put the bad
  // reference under `x`, outside the channels, where it must still fail the load.
  struct Case {
    std::string doc, error;
  } cases[] = {
      {"asyncapi: 3.0\n", "unsupported version '3' (2.x or 3.x)"},
      {"channels: {}\n", "unsupported version '<nil>' (2.x or 3.x)"},
      {"asyncapi: 1.2.0\n", "unsupported version '1.2.0' (2.x or 3.x)"},
      {"- a\n", "api.yaml: not a document"},
      {"asyncapi: [\n", "api.yaml: yaml: line"},
      {"asyncapi: 3.0.0\nx: {$ref: 'https://h/x.yaml#/a'}\n",
       "$ref to https://h/x.yaml#/a: only files are supported"},
      {"asyncapi: 3.0.0\nx: {$ref: '../x.yaml#/a'}\n",
       "$ref ../x.yaml#/a: ../x.yaml is outside of the service"},
      {"asyncapi: 3.0.0\nx: {$ref: 'missing.yaml'}\n", "$ref missing.yaml: open "},
      {"asyncapi: 3.0.0\nl: [a, b]\nx: {$ref: '#/l/0'}\n", "$ref #/l/0 not found"},
      {"asyncapi: 3.0.0\nx: {$ref: 'other.yaml#/a'}\n", "$ref nesting too deep (cycle?)"},
      {"asyncapi: 3.0.0\nnode: {properties: {kids: {items: {$ref: '#/node'}}}}\n",
       "$ref nesting too deep (cycle?)"},
      {"asyncapi: 3.0.0\nchannels: {c: {messages: {m: {payload: {type: 3}}}}}\n",
       "payload of c: #: type must be a type name or a list of them"},
  };
  for (const Case& c : cases) {
    TempService svc;
    // Closes a cycle over two files for the one case that refers to it: `x` in api.yaml leads to
    // `a` here, which leads back to `x`. The other cases leave this file unread.
    svc.Write("other.yaml", "a: {$ref: 'api.yaml#/x'}\n");
    svc.Write("api.yaml", c.doc);
    auto doc = LoadAsyncAPI(svc.Of("api.yaml"));
    ASSERT_FALSE(doc.ok()) << c.doc;
    // Whatever the cause, the message starts by naming the document and its service.
    EXPECT_THAT(doc.error().Text(), HasSubstr("cannot load AsyncAPI api.yaml of [orders]: "));
    EXPECT_THAT(doc.error().Text(), HasSubstr(c.error)) << c.doc;
  }
}

TEST(AsyncAPITest, ChainOfThirtyTwoReferencesResolves) {
  std::string text = "asyncapi: 3.0.0\nchannels: {c: {messages: {m: {payload: {$ref: '#/s1'}}}}}\n";
  // The payload refers to s1, and s1 to s31 each refer to the next, which makes 1 + 31 = 32
  // references in a row.
  for (int i = 1; i < 32; ++i) text += base::Format("s%d: {$ref: '#/s%d'}\n", i, i + 1);
  TempService svc;
  svc.Write("ok.yaml", text + "s32: {type: string}\n");
  // One more link, from s32 to s33, is the 33rd reference and passes the limit.
  svc.Write("deep.yaml", text + "s32: {$ref: '#/s33'}\ns33: {type: string}\n");
  auto ok = LoadAsyncAPI(svc.Of("ok.yaml"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // Refusing a number shows that the string type at the end of the chain was reached.
  EXPECT_THAT(Accepts(**ok, "c", "1"), ElementsAre(false));
  auto deep = LoadAsyncAPI(svc.Of("deep.yaml"));
  ASSERT_FALSE(deep.ok());
  EXPECT_THAT(deep.error().Text(), HasSubstr("$ref nesting too deep (cycle?)"));
}

TEST(AsyncAPITest, ReferencesThatFanOutEndWithAnError) {
  // Each level refers twice to the next: 2^30 values once written out.
  std::string text = "asyncapi: 3.0.0\nchannels: {c: {messages: {m: {payload: {$ref: '#/s0'}}}}}\n";
  // The longest chain is s0 to s30, 31 references and so within the depth limit. Only the size
  // limit can stop this document.
  for (int i = 0; i < 30; ++i) {
    text += base::Format("s%d: {allOf: [{$ref: '#/s%d'}, {$ref: '#/s%d'}]}\n", i, i + 1, i + 1);
  }
  TempService svc;
  svc.Write("api.yaml", text + "s30: {type: string}\n");
  auto doc = LoadAsyncAPI(svc.Of("api.yaml"));
  ASSERT_FALSE(doc.ok());
  EXPECT_THAT(doc.error().Text(),
              HasSubstr("the document grows too large once its references are resolved"));
}

// Few values, but one long text that each reference writes out again: bounded in bytes.
TEST(AsyncAPITest, ReferencesToALongTextEndWithAnError) {
  std::string text = "asyncapi: 3.0.0\nchannels: {c: {messages: {m: {payload: {anyOf: [";
  // Each reference is a single step deep, so depth plays no part: 70 copies of a text of 1 MiB
  // come to about 70 MiB. The comma after the last entry is allowed in a YAML list.
  for (int i = 0; i < 70; ++i) text += "{$ref: '#/big'}, ";
  text += "]}}}}}\nbig: {type: string, description: " + std::string(1 << 20, 'x') + "}\n";
  TempService svc;
  svc.Write("api.yaml", text);
  auto doc = LoadAsyncAPI(svc.Of("api.yaml"));
  ASSERT_FALSE(doc.ok());
  EXPECT_THAT(doc.error().Text(),
              HasSubstr("the document grows too large once its references are resolved"));
}

TEST(AsyncAPICorpusTest, LoadsEveryDocument) {
  // The fields are a folder, a document in it and a part of the expected error; an empty error
  // means that the document has to load.
  const CorpusDoc docs[] = {
      // Points at a message that the document does not have.
      {"spec-json-schemas/3.0.0", "streetlights-all.json",
       "$ref #/components/messages/UserSignedUp/payload/schema/properties/toDoItems not found"},
      {"spec-json-schemas/3.0.0", "streetlights-avro.json",
       "$ref reference-to-some-avro-file.avsc: open "},
      {"spec-v2.6.0", "rpc-server.yml", ""},
      {"spec-v2.6.0", "slack-rtm.yml", ""},
      {"spec-v2.6.0", "streetlights-kafka.yml", ""},
      {"spec-v3.0.0", "adeo-kafka-request-reply-asyncapi.yml",
       "$ref to https://www.asyncapi.com/resources/casestudies/adeo/CostingRequestPayload.avsc: "
       "only files are supported"},
      {"spec-v3.0.0", "rpc-server-asyncapi.yml", ""},
      {"spec-v3.0.0", "streetlights-kafka-asyncapi.yml", ""},
      {"spec-v3.0.0/social-media", "backend/asyncapi.yaml", ""},
      {"spec-v3.0.0/social-media", "comments-service/asyncapi.yaml", ""},
      {"spec-v3.0.0/social-media", "frontend/asyncapi.yaml", ""},
      {"spec-v3.0.0/social-media", "notification-service/asyncapi.yaml", ""},
      {"spec-v3.0.0/social-media", "public-api/asyncapi.yaml", ""},
      {"spec-v3.1.0", "kraken-websocket-request-reply-multiple-channels-asyncapi.yml", ""},
      {"spec-v3.1.0", "streetlights-mqtt-asyncapi.yml", ""},
  };
  for (const CorpusDoc& d : docs) {
    model::LoadedService svc = CorpusService(d.dir, "asyncapi/" + d.dir);
    auto doc = LoadAsyncAPI(Of(svc, d.ref));
    if (d.error.empty()) {
      ASSERT_TRUE(doc.ok()) << d.ref << ": " << doc.error().Text();
      // A load that succeeds but finds no channels would mean that the layout was not understood.
      EXPECT_FALSE((*doc)->Topics().empty()) << d.ref;
    } else {
      ASSERT_FALSE(doc.ok()) << d.ref;
      EXPECT_THAT(doc.error().Text(), HasSubstr(d.error)) << d.ref;
    }
  }
}

}  // namespace
}  // namespace morlisk::contract
