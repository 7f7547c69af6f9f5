/*
 * Exercises the OpenAPI functions from outside: documents are written into a temporary service or
 * taken from the corpus, loaded with LoadOpenAPI, and then examined through FindOperation, the
 * schema lookups and Validate. Resolved references are compared by pointer, because two ways to
 * one schema object must end in one node. The text tests go a step further: what OpenAPIText
 * returns is loaded again from a service of its own, or handed to a Python script that follows its
 * references. Schema pointers belong to the loaded document or to an arena, so a test has to keep
 * that owner in scope while it uses them.
 */
#include "contract/openapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "contract/check.h"
#include "contract/testing.h"

namespace morlisk::contract {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The OpenAPI documents of the shared corpus.
const CorpusDoc kCorpus[] = {
    {"apis-guru/stackexchange.com/2.0", "openapi.yaml", ""},
    {"apis-guru/xkcd.com/1.0.0", "openapi.yaml", ""},
    {"ga4gh-drs/openapi", "data_repository_service.openapi.yaml",
     "$ref to https://raw.githubusercontent.com/ga4gh-discovery/ga4gh-service-info/v1.0.0/"
     "service-info.yaml: only files are supported"},
    {"oai-learn/v3.0", "api-with-examples.yaml", ""},
    {"oai-learn/v3.0", "callback-example.yaml", ""},
    {"oai-learn/v3.0", "link-example.json", ""},
    {"oai-learn/v3.0", "petstore-expanded.json", ""},
    {"oai-learn/v3.0", "petstore.yaml", ""},
    {"oai-learn/v3.0", "uspto.yaml", ""},
    {"oai-learn/v3.1", "non-oauth-scopes.json", ""},
    {"oai-learn/v3.1", "tictactoe.json", ""},
    {"oai-learn/v3.1", "webhook-example.yaml", ""},
    {"openai", "openapi.yaml", ""},
    {"redocly-museum", "openapi.yaml", ""},
    {"redocly-openapi-starter/openapi", "openapi.yaml", ""},
    {"swagger-petstore", "openapi.yaml", ""},
};

// An entry with an empty error must load and also convert to text; an entry with an error must
// fail with a message that contains it. The text is only checked for success here, its references
// are followed in a later test.
TEST(OpenAPICorpusTest, LoadsEveryDocument) {
  for (const CorpusDoc& d : kCorpus) {
    model::LoadedService svc = CorpusService(d.dir, "openapi/" + d.dir);
    auto doc = LoadOpenAPI(Of(svc, d.ref));
    if (d.error.empty()) {
      // A fatal failure ends the whole loop, so entries after the first broken one are not
      // reported in that run.
      ASSERT_TRUE(doc.ok()) << d.dir << ": " << doc.error().Text();
      // A document may have only paths or only component schemas. Both being empty would mean that
      // the load succeeded without reading anything of use.
      EXPECT_FALSE((*doc)->Paths.empty() && (*doc)->Schemas.empty()) << d.dir;
      auto text = OpenAPIText(Of(svc, d.ref));
      ASSERT_TRUE(text.ok()) << d.dir << ": " << text.error().Text();
    } else {
      ASSERT_FALSE(doc.ok()) << d.dir;
      EXPECT_THAT(doc.error().Text(), HasSubstr(d.error));
    }
  }
}

// One document for the lookups below.
constexpr char kOrders[] = R"(openapi: 3.0.3
info: {title: orders, version: "1"}
paths:
  /:
    get:
      responses:
        "200": {description: root}
  /orders:
    get:
      responses:
        "200":
          description: list
          content:
            application/json:
              schema: {type: array, items: {$ref: '#/components/schemas/Order'}}
        default:
          description: problem
          content:
            application/problem+json:
              schema: {$ref: '#/components/schemas/Problem'}
    post:
      requestBody:
        required: true
        content:
          application/*:
            schema: {$ref: '#/components/schemas/Order'}
      responses:
        "201":
          description: made
          content:
            text/plain:
              schema: {type: string}
        2XX: {description: other}
  /orders/{id}:
    get:
      responses:
        "200":
          description: one
          content:
            '*/*':
              schema: {$ref: '#/components/schemas/Order'}
    delete:
      requestBody:
        content:
          text/plain: {}
      responses:
        "204": {description: gone}
  /orders/latest:
    get:
      responses:
        "200": {description: latest}
  /orders/{id}/items:
    get:
      responses: {}
  /files/{name}.json:
    get:
      responses: {}
components:
  schemas:
    Order:
      type: object
      required: [id]
      properties:
        id: {type: integer}
        note: {type: string, nullable: true}
    Problem:
      type: object
      properties:
        title: {type: string}
)";

// Loads kOrders from a fresh service for each test, so the tests share the text but no loaded
// state. A fatal failure in SetUp keeps the test body from running, which is why the bodies use
// doc_ without a null check.
class OrdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.Write("api/openapi.yaml", kOrders);
    auto doc = LoadOpenAPI(svc_.Of("api/openapi.yaml"));
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    doc_ = *doc;
  }
  TempService svc_;
  // Keeps the schemas alive: the raw Schema and PathOperation pointers that the tests take out of
  // it are valid only as long as the document is.
  std::shared_ptr<const OpenAPI> doc_;
};

// Must list every operation of kOrders in byte order, because the error texts are compared whole.
// "/orders/latest" comes before "/orders/{id}" since 'l' sorts before '{'. A path added to kOrders
// has to be added here too.
constexpr char kAll[] =
    "DELETE /orders/{id}, GET /, GET /files/{name}.json, GET /orders, GET /orders/latest, "
    "GET /orders/{id}, GET /orders/{id}/items, POST /orders";

// Pins down how a path is matched. A literal segment beats a parameter, so /orders/latest does not
// become /orders/{id}; a trailing slash, the query and the fragment are ignored; an empty path
// means the root; and a parameter accepts an empty segment, as in /orders//items. Braces inside a
// longer segment such as {name}.json are plain text, so a.json does not match it.
TEST_F(OrdersTest, FindOperation) {
  // `want` is the template for a case that matches and the full error text for one that fails. The
  // errors show the path without query and fragment, but the method as the caller wrote it
  // ("put").
  struct Case {
    std::string method, path, want;
  } cases[] = {
      {"GET", "/orders/latest", "/orders/latest"},
      {"GET", "/orders/42", "/orders/{id}"},
      {"get", "/orders/", "/orders"},
      {"POST", "/orders?x=1#f", "/orders"},
      {"GET", "/", "/"},
      {"GET", "", "/"},
      {"GET", "/orders//items", "/orders/{id}/items"},
      {"GET", "/files/{name}.json", "/files/{name}.json"},
      {"GET", "/files/a.json",
       std::string("no path matches /files/a.json (available: ") + kAll + ")"},
      {"GET", "/Orders?x=1#f", std::string("no path matches /Orders (available: ") + kAll + ")"},
      {"put", "/orders", std::string("/orders has no put operation (available: ") + kAll + ")"},
  };
  for (const Case& c : cases) {
    auto op = FindOperation(*doc_, c.method, c.path);
    // One comparison serves both outcomes: an unexpected error shows up as its text in place of
    // the template, and an unexpected match as a template in place of the error.
    EXPECT_EQ(op.ok() ? op->Template : op.error().Text(), c.want) << c.method << " " << c.path;
  }
}

// With no operations to offer, the list in the message is empty but its brackets remain.
TEST_F(OrdersTest, EmptyDocumentOffersNothing) {
  OpenAPI empty;
  auto op = FindOperation(empty, "GET", "/x");
  ASSERT_FALSE(op.ok());
  EXPECT_EQ(op.error().Text(), "no path matches /x (available: )");
}

// Covers the three answers that must stay distinct for a body: a JSON schema, a body declared
// without one, and no body at all. Expected schemas are the component nodes themselves, so a copy
// made while resolving a reference would fail the comparison.
TEST_F(OrdersTest, BodySchemas) {
  auto op = [&](const char* method, const char* path) {
    // Dereferences without a check, so the method and path passed in must exist in kOrders. The
    // Operation is returned by value, and its Op still points into doc_.
    return *FindOperation(*doc_, method, path);
  };
  const Schema* order = doc_->Schemas.at("Order");
  const Schema* problem = doc_->Schemas.at("Problem");

  // Keys sort as bytes: '0' comes before 'X', so "201" precedes "2XX" although the document
  // happens to list them in the same order.
  EXPECT_THAT(op("POST", "/orders").Statuses(), ElementsAre("201", "2XX"));
  EXPECT_THAT(op("GET", "/orders/1/items").Statuses(), ElementsAre());

  // application/* stands in for application/json.
  EXPECT_EQ(op("POST", "/orders").RequestSchema(), std::make_tuple(order, true, true));
  // The body is declared with text/plain and no schema, and `required` is left out: no JSON
  // schema, but a body that is declared and optional. GET /orders below differs in the second
  // value, since it has no requestBody.
  EXPECT_EQ(op("DELETE", "/orders/1").RequestSchema(),
            std::make_tuple(static_cast<const Schema*>(nullptr), true, false));
  EXPECT_EQ(op("GET", "/orders").RequestSchema(),
            std::make_tuple(static_cast<const Schema*>(nullptr), false, false));

  auto list = op("GET", "/orders");
  // Fatal, because the next line dereferences the pointer. The array schema is written inline in
  // the response, and only its items are the shared Order node.
  ASSERT_NE(list.ResponseSchema(200).first, nullptr);
  EXPECT_EQ(list.ResponseSchema(200).first->items, order);
  // Not declared: the default response, whose only JSON content is problem+json.
  EXPECT_EQ(list.ResponseSchema(404), std::make_pair(problem, true));
  // No default: nothing; range keys are not consulted.
  EXPECT_EQ(op("POST", "/orders").ResponseSchema(250),
            std::make_pair(static_cast<const Schema*>(nullptr), false));
  // Only text/plain content.
  EXPECT_EQ(op("POST", "/orders").ResponseSchema(201),
            std::make_pair(static_cast<const Schema*>(nullptr), true));
  // */* stands in as well.
  EXPECT_EQ(op("GET", "/orders/1").ResponseSchema(200), std::make_pair(order, true));

  EXPECT_TRUE(order->properties.at("note")->nullable);
  EXPECT_THAT(order->required, ElementsAre("id"));
}

TEST(ContentTest, MediaTypeLookup) {
  Content c;
  // operator[] creates the entry. A std::map does not move its elements on insertion, so the
  // addresses compared below stay valid, and looking these keys up again adds nothing.
  c.types["application/json"];
  c.types["text/*"];
  c.types["*/*"];
  EXPECT_EQ(c.Get("application/json; charset=utf-8"), &c.types["application/json"]);
  EXPECT_EQ(c.Get("text/csv"), &c.types["text/*"]);
  EXPECT_EQ(c.Get("image/png"), &c.types["*/*"]);
  Content none;
  EXPECT_EQ(none.Get("application/json"), nullptr);
}

// A schema found by walking properties from a component.
const Schema* At(const OpenAPI& doc, const std::string& component,
                 std::vector<std::string> props = {}) {
  // at() throws for a component name that is not there, so a misspelt name fails the test instead
  // of yielding a null schema. The walk then follows `properties` alone: {"money", "cents"} is the
  // cents property of the money property, and members inside allOf or items are not searched.
  const Schema* s = doc.Schemas.at(component);
  for (const std::string& p : props) s = s->properties.at(p);
  return s;
}

// A reference is relative to the file that contains it, not to the main document. The response is
// reached through openapi.yaml, paths/orders.yaml and responses.yaml before schemas/order.yaml,
// which in turn leaves the api folder for common/money.json.
TEST(OpenAPILoaderTest, ReferencesToOtherFilesAtAnyDepth) {
  TempService svc;
  svc.Write("api/openapi.yaml", R"(openapi: 3.1.0
paths:
  /orders:
    $ref: paths/orders.yaml
components:
  schemas:
    Order: {$ref: 'schemas/order.yaml#/Order'}
)");
  svc.Write("api/paths/orders.yaml", R"(get:
  responses:
    "200":
      $ref: '../responses.yaml#/components/responses/Orders'
)");
  svc.Write("api/responses.yaml", R"(components:
  responses:
    Orders:
      description: orders
      content:
        application/json:
          schema:
            type: array
            items: {$ref: 'schemas/order.yaml#/Order'}
)");
  // '#/Order' means this file's own root, while '../../common/money.json' climbs from api/schemas
  // to the service folder, which is still inside the service. The key a~b/c holds both characters
  // that a JSON Pointer escapes, and has to come out as the plain property name.
  svc.Write("api/schemas/order.yaml", R"(Order:
  type: object
  properties:
    id: {type: [integer, "null"]}
    money: {$ref: '../../common/money.json'}
    a~b/c: {type: string}
    self: {$ref: '#/Order'}
)");
  svc.Write("common/money.json",
            R"({"type": "object", "properties": {"cents": {"type": "integer"}}})");

  auto doc = LoadOpenAPI(svc.Of("api/openapi.yaml"));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const Schema* order = At(**doc, "Order");
  // The Operation is a temporary, but the schema pointer taken from it belongs to `doc` and
  // outlives this statement.
  auto [body, found] = FindOperation(**doc, "GET", "/orders")->ResponseSchema(200);
  ASSERT_TRUE(found);
  ASSERT_NE(body, nullptr);
  // One schema object is one node, however it is reached.
  EXPECT_EQ(body->items, order);
  // The loaded graph contains real cycles, so code that walks schemas must keep track of where it
  // has been.
  EXPECT_EQ(order->properties.at("self"), order);
  EXPECT_THAT(order->properties.at("id")->type, ElementsAre("integer", "null"));
  EXPECT_THAT(At(**doc, "Order", {"money", "cents"})->type, ElementsAre("integer"));
  EXPECT_THAT(order->properties.at("a~b/c")->type, ElementsAre("string"));
}

// Each reference is put into the schema of a query parameter, so a reference is checked even in a
// place that the lookup functions do not expose. Paths are normalised before the check:
// sub/../../shared.yaml is reported as ../shared.yaml.
TEST(OpenAPILoaderTest, BadReferencesFail) {
  struct Case {
    std::string ref, error;
  } cases[] = {
      {"../shared.yaml",
       "openapi.yaml: $ref ../shared.yaml: ../shared.yaml is outside of the service"},
      {"sub/../../shared.yaml#/X", "../shared.yaml is outside of the service"},
      {"http://h/x.yaml", "$ref to http://h/x.yaml: only files are supported"},
      {"https://h/x.yaml#/components/schemas/X",
       "$ref to https://h/x.yaml: only files are supported"},
      {"//h/x.yaml", "$ref to //h/x.yaml: only files are supported"},
      {"#/components/schemas/Missing", "openapi.yaml: $ref #/components/schemas/Missing not found"},
      {"missing.yaml", "openapi.yaml: $ref missing.yaml: open "},
      {"#/components/schemas/Loop", "leads back to itself"},
  };
  for (const Case& c : cases) {
    TempService svc;
    // Lies inside the service under the same name as the file the first two cases reach for
    // outside. A loader that dropped the leading ".." would find it and load, and the case would
    // fail.
    svc.Write("shared.yaml", "X: {type: string}\n");
    // Loop and Loop2 point at each other in the document of every case, yet the error expected is
    // the one of the parameter's reference. Only the last case expects the loop to be reported.
    svc.Write("openapi.yaml",
              "openapi: 3.0.0\npaths:\n  /x:\n    get:\n      parameters:\n"
              "        - {name: q, in: query, schema: {$ref: '" +
                  c.ref +
                  "'}}\n"
                  "      responses: {}\ncomponents:\n  schemas:\n"
                  "    Loop: {$ref: '#/components/schemas/Loop2'}\n"
                  "    Loop2: {$ref: '#/components/schemas/Loop'}\n");
    auto doc = LoadOpenAPI(svc.Of("openapi.yaml"));
    ASSERT_FALSE(doc.ok()) << c.ref;
    // The prefix names the document and the service; the file and the reference at fault come
    // after it, which is why the rest is matched as a substring.
    EXPECT_THAT(doc.error().Text(), StartsWith("cannot load OpenAPI openapi.yaml of [orders]: "));
    EXPECT_THAT(doc.error().Text(), HasSubstr(c.error)) << c.ref;
  }
}

// Both x- entries refer to files that do not exist, so following a reference inside an extension
// would make the load fail. Methods from additionalOperations join the fixed ones in the same map
// and are upper-cased as well: purge becomes PURGE.
TEST(OpenAPILoaderTest, EveryMethodAndExtensionsLeftAlone) {
  TempService svc;
  svc.Write("openapi.yaml", R"(openapi: 3.2.0
paths:
  x-group: {$ref: groups/missing.yaml}
  /x:
    x-samples: {$ref: code/missing.cs}
    connect: {responses: {}}
    delete: {responses: {}}
    get: {responses: {}}
    head: {responses: {}}
    options: {responses: {}}
    patch: {responses: {}}
    post: {responses: {}}
    put: {responses: {}}
    query: {responses: {}}
    trace: {responses: {}}
    additionalOperations:
      LINK: {responses: {}}
      purge: {responses: {}}
)");
  auto doc = LoadOpenAPI(svc.Of("openapi.yaml"));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  // x-group sits beside the path templates but is an extension, so only /x counts as a path.
  EXPECT_EQ((*doc)->Paths.size(), 1u);
  std::vector<std::string> methods;
  for (const auto& [m, op] : (*doc)->Paths.at("/x").operations) methods.push_back(m);
  // The order is that of the map's keys in bytes, not of the document: PURGE comes before PUT
  // because 'R' sorts before 'T'.
  EXPECT_THAT(methods, ElementsAre("CONNECT", "DELETE", "GET", "HEAD", "LINK", "OPTIONS", "PATCH",
                                   "POST", "PURGE", "PUT", "QUERY", "TRACE"));
}

// An error found while reading a part names the file and the JSON Pointer of that part. A slash
// within a key is written as ~1, so /x appears as ~1x and application/json as application~1json.
// Input that is not YAML or not a map fails earlier and has only the file name.
TEST(OpenAPILoaderTest, BadDocumentsFail) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"openapi: [", "openapi.yaml: yaml: line"},
      {"- a\n- b\n", "openapi.yaml: not an OpenAPI document"},
      {"paths: []\n", "openapi.yaml#: paths must be a map"},
      {"paths: {/x: {get: {responses: {'200': {content: {application/json: {schema: "
       "{type: 5}}}}}}}}\n",
       "openapi.yaml#/paths/~1x/get/responses/200/content/application~1json/schema: type must be "
       "a type name or a list of them"},
      {"components: {schemas: {A: {required: true}}}\n",
       "openapi.yaml#/components/schemas/A: required must be a list of names"},
      {"components: {schemas: {A: {properties: {b: 3}}}}\n",
       "openapi.yaml#/components/schemas/A/properties/b: a schema must be a map"},
  };
  for (const Case& c : cases) {
    TempService svc;
    svc.Write("openapi.yaml", c.text);
    auto doc = LoadOpenAPI(svc.Of("openapi.yaml"));
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_THAT(doc.error().Text(), HasSubstr(c.error)) << c.text;
  }
}

// Finishing is itself part of the check: 2^40 is about 10^12, so loading or validating by walking
// each way through a graph would not end in any useful time.
TEST(OpenAPILoaderTest, HostileDocumentsEndInBoundedWork) {
  // Each level refers twice to the next: 2^40 ways through each graph, 41 schema nodes.
  std::string fan = "openapi: 3.0.0\ncomponents:\n  schemas:\n";
  for (int i = 0; i < 40; ++i) {
    // The S chain reaches its next level once directly and once through a nested oneOf, so the
    // work doubles among alternatives. The T chain below doubles under allOf, where both branches
    // have to hold.
    fan += base::Format(
        "    S%d: {anyOf: [{$ref: '#/components/schemas/S%d'}, {oneOf: "
        "[{$ref: '#/components/schemas/S%d'}]}]}\n",
        i, i + 1, i + 1);
    fan += base::Format(
        "    T%d: {allOf: [{$ref: '#/components/schemas/T%d'}, "
        "{$ref: '#/components/schemas/T%d'}]}\n",
        i, i + 1, i + 1);
  }
  // The last pass, i = 39, refers to S40 and T40, so these ends must exist or the document would
  // not load.
  fan += "    S40: {type: string}\n    T40: {type: string}\n";
  // YAML aliases that double at every level.
  std::string bomb = "a0: &a0 [x, x]\n";
  // a0 has 2 scalars, a1 has 4 and a39 would have 2^40 once its aliases are expanded. The text
  // itself stays at 40 short lines, so a limit on file size would not catch it.
  for (int i = 1; i < 40; ++i) bomb += base::Format("a%d: &a%d [*a%d, *a%d]\n", i, i, i - 1, i - 1);

  TempService svc;
  svc.Write("fan.yaml", fan);
  svc.Write("bomb.yaml", bomb);
  svc.Write("self.yaml", R"(openapi: 3.0.0
components:
  schemas:
    A: {allOf: [{$ref: '#/components/schemas/A'}], properties: {a: {type: string}}}
    B: {oneOf: [{$ref: '#/components/schemas/B'}, {type: string}]}
)");

  auto doc = LoadOpenAPI(svc.Of("fan.yaml"));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_THAT(Validate(At(**doc, "S0"), json::Value("x"), kFull), ElementsAre());
  EXPECT_THAT(Validate(At(**doc, "S0"), json::Value(1), kFull),
              ElementsAre(StartsWith("$: matches none of the oneOf/anyOf variants")));
  EXPECT_THAT(Validate(At(**doc, "T0"), json::Value("x"), kFull), ElementsAre());
  // Exactly one violation: T40 is reached in 2^40 ways, but its mismatch must be reported once.
  EXPECT_THAT(Validate(At(**doc, "T0"), json::Value(1), kFull),
              ElementsAre("$: expected string, got integer"));

  auto bombed = LoadOpenAPI(svc.Of("bomb.yaml"));
  ASSERT_FALSE(bombed.ok());
  // The error comes from reading the YAML, before the content is looked at as OpenAPI; the
  // document has no `openapi` or `paths` key at all.
  EXPECT_THAT(bombed.error().Text(), HasSubstr("bomb.yaml: yaml: document too large"));

  auto self = LoadOpenAPI(svc.Of("self.yaml"));
  ASSERT_TRUE(self.ok()) << self.error().Text();
  const Schema* a = At(**self, "A");
  // A contains itself under allOf. Validation must still apply A's own properties and report the
  // wrong type of `a` once, not once per round of the cycle.
  EXPECT_EQ(a->allOf[0], a);
  json::Value bad = *json::Parse(R"({"a": 1})");
  EXPECT_THAT(Validate(a, bad, kFull), ElementsAre("$.a: expected string, got integer"));
  EXPECT_THAT(Validate(At(**self, "B"), json::Value("x"), kFull), ElementsAre());
  // The nested text shows where the recursion is cut: B tries itself as its first variant, that
  // inner B tries itself again, and there the validator stops and says that the schema refers to
  // itself.
  EXPECT_THAT(Validate(At(**self, "B"), json::Value(1), kFull),
              ElementsAre("$: matches none of the oneOf/anyOf variants (first: $: matches none "
                          "of the oneOf/anyOf variants (first: $: the schema refers to itself))"));
}

// Each schema of a long chain of references ends where the chain ends, found once for all of
// them: walking the rest of the chain for each would take quadratic time.
TEST(OpenAPILoaderTest, LongReferenceChainsResolveOnce) {
  // Walking the rest of the chain for each schema would take 10,000 + 9,999 + ... + 1 steps, about
  // 50 million, against 10,000 when the end is found once.
  constexpr int kLinks = 10'000;
  std::string chain = "openapi: 3.0.0\ncomponents:\n  schemas:\n";
  for (int i = 0; i < kLinks; ++i) {
    chain += base::Format("    S%d: {$ref: '#/components/schemas/S%d'}\n", i, i + 1);
  }
  chain += base::Format("    S%d: {type: string}\n", kLinks);
  TempService svc;
  svc.Write("chain.yaml", chain);
  auto doc = LoadOpenAPI(svc.Of("chain.yaml"));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  // The first, a middle and the last link must all be the very node of S10000, not equal copies of
  // it.
  for (std::string name : {"S0", "S5000", "S9999"}) {
    EXPECT_EQ(At(**doc, name), At(**doc, "S10000")) << name;
  }
  EXPECT_THAT(Validate(At(**doc, "S0"), json::Value(1), kFull),
              ElementsAre("$: expected string, got integer"));
}

// The references in kOrders all begin with '#', so no other file is involved and the text comes
// back byte for byte, still as YAML and not converted to JSON.
TEST(OpenAPITextTest, SingleFileIsGivenAsWritten) {
  TempService svc;
  svc.Write("openapi.yaml", kOrders);
  auto text = OpenAPIText(svc.Of("openapi.yaml"));
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, kOrders);
}

// Both openapi.yaml and common.yaml have a schema named Order, with an integer id in the first and
// a string id in the second. The two types tell the schemas apart after the merge, so a name clash
// that let one replace the other would be seen.
TEST(OpenAPITextTest, SeveralFilesBecomeOneJsonDocument) {
  TempService svc;
  svc.Write("openapi.yaml", R"(openapi: 3.0.3
info: {title: t, version: "1"}
paths:
  /orders:
    $ref: paths/orders.yaml
components:
  schemas:
    Order: {type: object, properties: {id: {type: integer}}}
)");
  svc.Write("paths/orders.yaml", R"(get:
  parameters:
    - $ref: '../common.yaml#/components/parameters/Limit'
  responses:
    "200":
      description: ok
      content:
        application/json:
          schema: {$ref: '../common.yaml#/components/schemas/Order'}
    default:
      $ref: '../common.yaml#/components/responses/Problem'
)");
  svc.Write("common.yaml", R"(components:
  parameters:
    Limit: {name: limit, in: query, schema: {type: integer}}
  responses:
    Problem:
      description: problem
      content:
        application/json:
          schema: {$ref: '#/components/schemas/Problem'}
  schemas:
    Order:
      type: object
      properties:
        id: {type: string}
        next: {$ref: '#/components/schemas/Order'}
        root: {$ref: 'openapi.yaml#/components/schemas/Order'}
    Problem: {type: object, properties: {title: {type: string}}}
)");
  auto text = OpenAPIText(svc.Of("openapi.yaml"));
  ASSERT_TRUE(text.ok()) << text.error().Text();
  auto written = json::Parse(*text);
  ASSERT_TRUE(written.ok()) << *text;
  // The word occurs in the sources only in file references, so finding it in the output means that
  // a reference to another file was left. Text added to these documents must therefore not contain
  // it.
  EXPECT_EQ(text->find("yaml"), std::string::npos) << *text;

  // The one text loads on its own and describes the same API.
  TempService alone;
  // A service of its own with this one file: a reference that still led to another file would have
  // nothing to find and would fail the load.
  alone.Write("openapi.json", *text);
  auto doc = LoadOpenAPI(alone.Of("openapi.json"));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  auto op = FindOperation(**doc, "GET", "/orders");
  ASSERT_TRUE(op.ok());
  const Schema* order = op->ResponseSchema(200).first;
  ASSERT_NE(order, nullptr);
  // The response refers to the Order of common.yaml, so its id is a string. `next` must still lead
  // back to that same schema, while `root` leads to the integer Order of the main document.
  EXPECT_THAT(order->properties.at("id")->type, ElementsAre("string"));
  EXPECT_EQ(order->properties.at("next"), order);
  EXPECT_THAT(order->properties.at("root")->properties.at("id")->type, ElementsAre("integer"));
  // 500 is not declared, so the default response answers, itself a reference into common.yaml
  // whose schema is a further reference within that file.
  EXPECT_THAT(op->ResponseSchema(500).first->properties.at("title")->type, ElementsAre("string"));
  // Two schemas cannot share the name Order under one components.schemas, so one of them carries a
  // number. Find is chained without checks here, which relies on the entry being there.
  EXPECT_EQ(
      written->Find("components")->Find("schemas")->Find("Order_2")->Find("type")->as_string(),
      "object");
}

// An independent reader of a written document: Python's own JSON parser, and every "$ref"
// outside extensions followed as a JSON Pointer in a URI fragment of the same document. The
// source file gives the path templates the document must keep. Prints one line per problem.
constexpr char kPythonCheck[] = R"(
import json, re, sys, urllib.parse, yaml

def no_constant(c):
    raise ValueError("not JSON: " + c)

def unique(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise ValueError("member " + k + " twice")
        out[k] = v
    return out

doc = json.loads(sys.stdin.read(), object_pairs_hook=unique, parse_constant=no_constant)
with open(sys.argv[1], encoding="utf-8") as f:
    source = yaml.safe_load(f)
problems = []

def follow(ref):
    if not ref.startswith("#"):
        return "refers to another file"
    pointer = urllib.parse.unquote(ref[1:], errors="strict")
    if pointer == "":
        return None
    if not pointer.startswith("/"):
        return "is not a JSON pointer"
    node = doc
    for raw in pointer[1:].split("/"):
        token = raw.replace("~1", "/").replace("~0", "~")
        if isinstance(node, dict) and token in node:
            node = node[token]
        elif (isinstance(node, list) and re.fullmatch("0|[1-9][0-9]*", token)
              and int(token) < len(node)):
            node = node[int(token)]
        else:
            return "does not resolve"
    return None

def walk(node, at):
    if isinstance(node, dict):
        ref = node.get("$ref")
        if isinstance(ref, str):
            why = follow(ref)
            if why:
                problems.append(at + ": $ref " + ref + " " + why)
        for k, v in node.items():
            # Extensions are opaque and kept as they are written.
            if k.startswith("x-"):
                continue
            walk(v, at + "/" + k.replace("~", "~0").replace("/", "~1"))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            walk(v, at + "/" + str(i))

walk(doc, "#")
want, got = sorted(source.get("paths") or {}), sorted(doc.get("paths") or {})
if want != got:
    problems.append("paths " + repr(got) + ", want " + repr(want))
print("\n".join(problems))
sys.exit(1 if problems else 0)
)";

// Checks the OpenAPIText of `source` with Python, against the source file at `main_path`.
void ExpectPythonFollowsEveryReference(const Source& source, const std::string& main_path) {
  // A fatal failure leaves only this function, not the test that called it; a caller that loops
  // goes on with its next document.
  auto text = OpenAPIText(source);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  base::Command cmd;
  cmd.program = "/usr/bin/python3";  // Debian's, with python3-yaml
  // With -c the script text is not counted as an argument, so sys.argv[1] is main_path. The merged
  // document goes in through standard input, and the source is opened by its path.
  cmd.args = {"-c", kPythonCheck, main_path};
  cmd.stdin_data = *text;
  auto run = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  // The script exits with 1 when it has found problems and with 0 otherwise. Its output is added
  // to the message because the printed lines name the place and the reference that failed.
  EXPECT_TRUE(run->ok()) << main_path << ":\n" << run->out << run->err;
}

// Refers across folders for parameters, headers, examples, request bodies, responses, callbacks,
// webhooks and path items, with cycles among the schemas. The script only checks that references
// resolve and that the path templates are kept, not that they lead to the right target.
TEST(OpenAPITextTest, PythonFollowsEveryReferenceAtEveryDepth) {
  TempService svc;
  svc.Write("api/openapi.yaml", R"(openapi: 3.1.0
components:
  parameters:
    Id: {name: id, in: path, required: true, schema: {type: string}}
  schemas:
    Money: {$ref: common/money.yaml}
    Order: {type: object, properties: {id: {type: integer}}}
webhooks:
  shipped: {$ref: 'paths/order.yaml#/shipped'}
paths:
  /files/a%2Fb:
    put:
      responses:
        "204": {description: stored}
  /health:
    get:
      responses:
        "200": {$ref: 'common/responses.yaml#/Ok'}
  /orders: {$ref: paths/orders.yaml}
  /orders/{id}: {$ref: 'paths/order.yaml#/item'}
info: {title: shop, version: "1"}
)");
  // The last callback needs two decodings in the right order. Percent-decoding turns
  // ~1files~1a%252Fb into ~1files~1a%2Fb, and then ~1 becomes a slash, which gives the key
  // /files/a%2Fb. Decoding twice would look for /files/a/b, which does not exist.
  svc.Write("api/paths/orders.yaml", R"(parameters:
  - $ref: '../common/parameters.yaml#/Tenant'
get:
  parameters:
    - $ref: '../common/parameters.yaml#/Limit'
  responses:
    "200":
      description: orders
      headers:
        X-Total: {$ref: '../common/headers.yaml#/Total'}
      content:
        application/json:
          schema: {type: array, items: {$ref: '../schemas/order.yaml'}}
          examples:
            two: {$ref: '../common/examples.yaml#/TwoOrders'}
    default: {$ref: '../common/responses.yaml#/Problem'}
post:
  requestBody: {$ref: '../common/bodies.yaml#/NewOrder'}
  responses:
    "201": {$ref: '../common/responses.yaml#/Ok'}
  callbacks:
    placed:
      '{$request.body#/callback}':
        $ref: '../openapi.yaml#/paths/~1health'
    stored:
      '{$request.body#/stored}':
        $ref: '../openapi.yaml#/paths/~1files~1a%252Fb'
)");
  // `shipped` refers to a schema deep inside order.yaml, while `item` refers to the whole file.
  // The inner part is thus reachable both on its own and through its parent.
  svc.Write("api/paths/order.yaml", R"(item:
  parameters:
    - $ref: '../openapi.yaml#/components/parameters/Id'
  get:
    responses:
      "200":
        description: one
        content:
          application/json:
            schema: {$ref: '../schemas/order.yaml'}
shipped:
  post:
    requestBody:
      content:
        application/json:
          schema: {$ref: '../schemas/order.yaml#/properties/lines/items'}
    responses:
      "200": {description: ok}
)");
  // '#' and '#/properties/lines/items' are relative to this file, so they have to be rewritten
  // once the schema sits elsewhere in the merged document. `legacy` leads to a different schema in
  // the main document whose name also fits this file.
  svc.Write("api/schemas/order.yaml", R"(type: object
required: [id]
properties:
  id: {type: string}
  total: {$ref: '../common/money.yaml'}
  lines:
    items:
      properties:
        again: {$ref: '#/properties/lines/items'}
        price: {$ref: '../openapi.yaml#/components/schemas/Money'}
        sku: {type: string}
      type: object
    type: array
  parent: {$ref: '#'}
  legacy: {$ref: '../openapi.yaml#/components/schemas/Order'}
)");
  svc.Write("api/common/money.yaml",
            "type: object\nproperties: {cents: {type: integer}, currency: {type: string}}\n");
  svc.Write("api/common/parameters.yaml", R"(Tenant:
  name: X-Tenant
  in: header
  schema: {$ref: '#/Name'}
Limit:
  name: limit
  in: query
  schema: {type: integer}
  examples:
    ten: {$ref: 'examples.yaml#/Ten'}
Name: {type: string, minLength: 1}
)");
  svc.Write("api/common/headers.yaml", R"(Total:
  schema: {type: integer}
  examples:
    ten: {$ref: 'examples.yaml#/Ten'}
)");
  svc.Write("api/common/examples.yaml", R"(TwoOrders:
  value: [{id: a}, {id: b}]
Ten: {value: 10}
)");
  svc.Write("api/common/bodies.yaml", R"(NewOrder:
  required: true
  content:
    application/json:
      schema: {$ref: '../schemas/order.yaml'}
)");
  // ProblemSchema lies at the top of the file, outside any components section, and refers to
  // itself through `cause`. Its references must follow it to wherever it is placed.
  svc.Write("api/common/responses.yaml", R"(Ok: {description: ok}
Problem:
  description: problem
  headers:
    Retry-After: {$ref: 'headers.yaml#/Total'}
  content:
    application/problem+json:
      schema: {$ref: '#/ProblemSchema'}
ProblemSchema:
  type: object
  properties:
    title: {type: string}
    cause: {$ref: '#/ProblemSchema'}
)");
  ExpectPythonFollowsEveryReference(svc.Of("api/openapi.yaml"), svc.Path("api/openapi.yaml"));
}

TEST(OpenAPITextTest, PythonFollowsEveryReferenceOfCorpusDocuments) {
  int checked = 0;
  for (const CorpusDoc& d : kCorpus) {
    // Entries that are expected not to load have no text to check.
    if (!d.error.empty()) continue;
    model::LoadedService svc = CorpusService(d.dir, "openapi/" + d.dir);
    std::string path = svc.Dir + "/" + d.ref;
    auto text = OpenAPIText(Of(svc, d.ref));
    ASSERT_TRUE(text.ok()) << d.dir << ": " << text.error().Text();
    // A document of one file is given as it is written.
    if (*text == *base::ReadFile(path)) continue;
    ExpectPythonFollowsEveryReference(Of(svc, d.ref), path);
    ++checked;
  }
  // Without this the test would pass with nothing checked if every document were skipped by the
  // two conditions above.
  EXPECT_GT(checked, 0);
}

// Loading and writing differ here: a loaded document can share one path item among its users,
// whereas the text repeats it at each use. The document must therefore load, and only OpenAPIText
// may refuse it.
TEST(OpenAPITextTest, ReferencesThatFanOutStopAtTheSizeCap) {
  // Path items are written in where they are used. Each of 24 short ones has two callbacks on
  // the next, so writing them all in would take 2^24 copies of the last.
  std::string items;
  // P0 uses P1 twice, P1 uses P2 twice and so on, so P24 would be written 2^24 = 16,777,216 times
  // from a source of a few kilobytes.
  for (int i = 0; i < 24; ++i) {
    items += base::Format(
        "P%d:\n  post:\n    responses: {\"200\": {description: ok}}\n    callbacks:\n"
        "      a: {'{$url}': {$ref: '#/P%d'}}\n      b: {'{$url}': {$ref: '#/P%d'}}\n",
        i, i + 1, i + 1);
  }
  items += "P24: {get: {responses: {\"200\": {description: ok}}}}\n";
  TempService svc;
  svc.Write("openapi.yaml", "openapi: 3.0.3\npaths:\n  /hook: {$ref: 'items.yaml#/P0'}\n");
  svc.Write("items.yaml", items);
  ASSERT_TRUE(LoadOpenAPI(svc.Of("openapi.yaml")).ok());
  auto text = OpenAPIText(svc.Of("openapi.yaml"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(),
            "cannot load OpenAPI text of openapi.yaml of [orders]: the document is too large "
            "once its references are written in");
}

// The arena owns the nodes and has to outlive the pointers that ReadSchema returns. "#" stands for
// the schema being read, so the items of `kids` are the root node itself.
TEST(ReadSchemaTest, ReadsOneSchemaObject) {
  SchemaArena arena;
  auto s = ReadSchema(R"({"type": "object", "properties": {"kids": {"type": "array",
      "items": {"$ref": "#"}}}, "additionalProperties": false})",
                      arena);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)->properties.at("kids")->items, *s);
  EXPECT_EQ((*s)->additionalProperties.flag, false);

  // error() is read without asking ok() first, so these inputs must stay ones that fail. Failed
  // reads share the arena with the good one above.
  EXPECT_EQ(ReadSchema(R"({"$ref": "other.json"})", arena).error().Text(),
            "$ref other.json: only references inside the schema are supported");
  EXPECT_EQ(ReadSchema(R"({"items": 3})", arena).error().Text(), "#: items must be a schema");
  // The text ends inside the object, so it is not JSON; only the failure matters here, not its
  // wording.
  EXPECT_FALSE(ReadSchema("{", arena).ok());
}

}  // namespace
}  // namespace morlisk::contract
