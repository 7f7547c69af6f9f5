/*
 * Checks the protocol helpers against tables of inputs and exact results, error texts included, so
 * a changed message fails here as well. The definitions tests also write the parsed records out
 * again, to show that argument numbers keep their text through both directions. The last test
 * reads its input from a directory named by a macro and needs those files at run time. No test
 * depends on another, so they can run in any order.
 */
#include "agentapi/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"

namespace morlisk::agentapi {
namespace {

TEST(PathMatchesTest, Table) {
  struct Case {
    std::string expected, actual;
    bool want;
  };
  std::vector<Case> cases = {
      {"/orders", "/orders?id=1", true},
      {"/orders?id=1", "/orders?id=2", false},
      {"/orders?id=1", "/orders?id=1", true},
      {"/a b", "/a%20b", true},
      {"/orders/", "/orders", false},
      {"/orders", "/orders#top", true},
      {"/orders", "http://svc:8080/orders?x=1", true},
      {"/orders", "http:///orders", true},
      {"/orders", "//svc/orders", true},
      {"/orders", "///orders", false},
      {"///orders", "///orders?x=1", true},
      {"/a+b", "/a+b", true},
      // Not a valid reference: the texts are compared as they are.
      {"/a%zz", "/a%zz", true},
      {"/a%", "/a%zz", false},
      {"/orders", "/orders#%zz", false},
      {"/orders#%zz", "/orders#%zz", true},
      {":/orders", ":/orders?x=1", false},
      {":/orders", ":/orders", true},
  };
  for (const Case& c : cases) {
    // Both texts go into the message because the loop carries on after a failed row.
    EXPECT_EQ(PathMatches(c.expected, c.actual), c.want) << c.expected << " vs " << c.actual;
  }
}

TEST(ContentTypeOfTest, Table) {
  // "name." ends in a bare dot, which the type table does not hold, so it gets the default type
  // like "notes", which has no dot at all. Of "logs.tar.gz" only the last extension counts.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"DATA.JSON", "application/json"},
      {"logs.tar.gz", "application/gzip"},
      {"notes", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"rel.2/readme", "application/octet-stream"},
      {"rel.2\\readme", "application/octet-stream"},
      {"dir/photo.JPeG", "image/jpeg"},
      {"a.svg", "image/svg+xml"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.bin", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ContentTypeOf(path), want) << path;
}

TEST(ObjectTextTest, ThreeClasses) {
  using P = std::pair<std::string, std::string>;
  // The prefix alone is enough to class a text as bytes, even with nothing after it. "base6" below
  // is shorter than the prefix and must fall through to plain text.
  EXPECT_EQ(ObjectText(json::Value("base64:")), P("base64:", "application/octet-stream"));
  EXPECT_EQ(ObjectText(json::Value("base64:AP8=")), P("base64:AP8=", "application/octet-stream"));
  EXPECT_EQ(ObjectText(json::Value("base6")), P("base6", "text/plain; charset=utf-8"));
  auto obj = json::Parse(R"({"b": [1.0, true], "a": "<x>"})");
  ASSERT_TRUE(obj.ok());
  // The expected text fixes three habits of the JSON writer: keys come out sorted, "<" and ">" are
  // escaped, and 1.0 is not shortened to 1.
  EXPECT_EQ(ObjectText(*obj), P(R"({"a":"\u003cx\u003e","b":[1.0,true]})", "application/json"));
  // A number is written as JSON, whereas the string "5" would be plain text.
  EXPECT_EQ(ObjectText(json::Value::NumberText("5")), P("5", "application/json"));
}

TEST(ParseKVTest, Entries) {
  auto empty = ParseKV("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Three entries leave two keys: the third replaces the value of "a", and "n" stays with empty
  // text although its value is null.
  auto kv = ParseKV(R"([{"key":"a","flags":0,"value":"aGk="},{"key":"n","value":null},)"
                    R"({"key":"a","value":"dGhlcmU="}])");
  ASSERT_TRUE(kv.ok()) << kv.error().Text();
  EXPECT_EQ(kv->size(), 2u);
  EXPECT_EQ(kv->at("a"), "there");
  EXPECT_EQ(kv->at("n"), "");
}

TEST(ParseKVTest, Errors) {
  auto no_key = ParseKV(R"([{"value":"aGk="}])");
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().Text(), "an entry has no key");

  // The mismatch is at the top level, where the path is empty, so the message speaks of the JSON
  // text and not of a quoted key.
  auto object = ParseKV(R"({"key":"a"})");
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error().Text(), "the JSON text holds an object where an array was expected");

  auto broken = ParseKV("[{");
  ASSERT_FALSE(broken.ok());
  // The parser's error must pass through unchanged. Comparing with a direct json::Parse call keeps
  // that parser's wording out of this test.
  EXPECT_EQ(broken.error().Text(), json::Parse("[{").error().Text());
}

TEST(ParseDefinitionsTest, KeepsNumbersAndIgnoresOtherSections) {
  // The argument numbers are spelled so that a trip through double could change them: 0.50 might
  // return as 0.5 and 1e3 as 1000. The words after the closing brace check that reading stops at
  // the first value.
  const std::string file = R"({
    "users": [{"name": "guest", "password_hash": "x", "tags": "administrator"}],
    "vhosts": [{"name": "/"}],
    "queues": [{"name": "orders", "vhost": "/", "durable": true, "auto_delete": false,
                "arguments": {"x-message-ttl": 60000, "x-ratio": 0.50, "x-big": 1e3}}],
    "exchanges": [{"name": "shop", "type": "topic", "durable": true, "auto_delete": false,
                   "internal": false, "arguments": {}}],
    "bindings": [{"source": "shop", "vhost": "/", "destination": "orders",
                  "destination_type": "queue", "routing_key": "order.*", "arguments": {}}]
  } trailing text is not read)";
  auto defs = ParseDefinitions(file);
  ASSERT_TRUE(defs.ok()) << defs.error().Text();
  ASSERT_EQ(defs->Queues->size(), 1u);
  EXPECT_EQ((*defs->Queues)[0].Arguments.at("x-message-ttl").as_number().Text(), "60000");
  EXPECT_EQ((*defs->Bindings)[0].Kind, "queue");
  // "users" and "vhosts" are gone. The exchange and the binding had empty arguments, and that key
  // is left out on writing, so only the queue shows one.
  EXPECT_EQ(Encode(*defs),
            R"({"bindings":[{"destination":"orders","destination_type":"queue",)"
            R"("routing_key":"order.*","source":"shop","vhost":"/"}],)"
            R"("exchanges":[{"auto_delete":false,"durable":true,"internal":false,"name":"shop",)"
            R"("type":"topic"}],)"
            R"("queues":[{"arguments":{"x-big":1e3,"x-message-ttl":60000,"x-ratio":0.50},)"
            R"("auto_delete":false,"durable":true,"name":"orders","vhost":"/"}]})");
}

TEST(ParseDefinitionsTest, OnlyTheDefaultVirtualHost) {
  struct Case {
    std::string text, want;
  };
  // The last two rows fail while decoding, before the virtual hosts are checked. An error inside a
  // section names its key, as in 'queues'.
  std::vector<Case> cases = {
      {R"({"bindings":[{"vhost":"test","source":"a","destination":"b"}]})",
       "virtual host 'test': only '/' is supported"},
      // Exchanges are checked before queues, whatever the file's order.
      {R"({"queues":[{"name":"q","vhost":"b"}],"exchanges":[{"name":"e","vhost":"a"}]})",
       "virtual host 'a': only '/' is supported"},
      {R"([])", "the JSON text holds an array where an object was expected"},
      {R"({"queues":{"name":"q"}})", "'queues' holds an object where an array was expected"},
  };
  for (const Case& c : cases) {
    auto r = ParseDefinitions(c.text);
    // This has to stop the test, since the next line reads an error that exists only when parsing
    // failed.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Real exports from RabbitMQ's own test suites: every object read, every argument written back
// as it was read.
TEST(ParseDefinitionsTest, CorpusFiles) {
  const std::string dir = std::string(MORLISK_CORPUS) + "/rabbitmq/";
  struct Case {
    std::string file;
    size_t exchanges, queues, bindings;
  };
  // The numbers are the expected counts of exchanges, queues and bindings, in that order.
  std::vector<Case> cases = {
      {"definition_import_case14.json", 1, 1, 1},
      {"definition_import_case3.json", 0, 5, 3},
      {"definition_import_case7.json", 0, 29, 4},
      {"direct_exchange_routing_v2_definition.json", 3, 2, 670},
  };
  for (const Case& c : cases) {
    auto data = base::ReadFile(dir + c.file);
    ASSERT_TRUE(data.ok()) << data.error().Text();
    auto defs = ParseDefinitions(*data);
    ASSERT_TRUE(defs.ok()) << c.file << ": " << defs.error().Text();
    // An unfilled section counts as 0, so a 0 in the table does not tell a missing section from an
    // empty one.
    EXPECT_EQ(defs->Exchanges ? defs->Exchanges->size() : 0, c.exchanges) << c.file;
    EXPECT_EQ(defs->Queues ? defs->Queues->size() : 0, c.queues) << c.file;
    EXPECT_EQ(defs->Bindings ? defs->Bindings->size() : 0, c.bindings) << c.file;

    // Each object's arguments come back as the file wrote them.
    auto original = json::Parse(*data);
    ASSERT_TRUE(original.ok());
    // The file's own JSON, parsed without the record types, is the yardstick; this second value
    // has been through Definitions and back.
    auto again = json::Parse(Encode(*defs));
    ASSERT_TRUE(again.ok());
    for (const char* section : {"exchanges", "queues", "bindings"}) {
      const json::Value* want = original->Find(section);
      const json::Value* got = again->Find(section);
      if (want == nullptr) continue;
      ASSERT_NE(got, nullptr);
      // Equal sizes must be certain before the loop, which indexes both arrays with the same i.
      ASSERT_EQ(got->as_array().size(), want->as_array().size());
      for (size_t i = 0; i < want->as_array().size(); ++i) {
        const json::Value* args = want->as_array()[i].Find("arguments");
        const json::Value* back = got->as_array()[i].Find("arguments");
        // Missing arguments and "{}" are treated as equal on both sides, because writing a record
        // drops an empty map. Without this, each object whose file says "arguments": {} would
        // fail.
        std::string want_text = args == nullptr ? "{}" : json::Write(*args);
        std::string got_text = back == nullptr ? "{}" : json::Write(*back);
        EXPECT_EQ(got_text, want_text) << c.file << " " << section << "[" << i << "]";
      }
    }
  }

  // This one holds objects of other virtual hosts; the first exchange is in one of them.
  auto data = base::ReadFile(dir + "definition_import_case9b.json");
  ASSERT_TRUE(data.ok());
  auto defs = ParseDefinitions(*data);
  // One object of another virtual host is enough to refuse the whole file.
  ASSERT_FALSE(defs.ok());
  EXPECT_EQ(defs.error().Text(), "virtual host 'bunny_testbed': only '/' is supported");
}

}  // namespace
}  // namespace morlisk::agentapi
