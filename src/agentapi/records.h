// The records that the tool and the in-cluster agent exchange as JSON over HTTP, each with its
// field list (keys and when they are left out). Shared by the tool and the agent program, so
// this package depends on base and json only.
//
// Conventions: a member that is "always written" and may be unfilled is a std::optional and is
// written as null when empty-handed; bytes travel as padded standard Base64; raw JSON values are
// embedded as they stand; times are RFC 3339 with their fraction and offset.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agentapi/fields.h"
#include "base/timefmt.h"
#include "json/value.h"

namespace morlisk::agentapi {

// Header name to one text value.
using Headers = std::map<std::string, std::string>;
using Texts = std::vector<std::string>;

// The key has no omit rule, so it is written even when the text is empty.
struct ErrorBody {
  std::string Error;
};

// An unset KV is written as null, which stays distinct from an empty map.
struct ConsulRequest {
  // Key to its bytes.
  std::optional<std::map<std::string, std::string>> KV;
};

// An unset list travels as null and an empty one as [], so the receiver can tell "not given" from
// "none". The other requests that wrap an optional list or map work the same way.
struct ReachRequest {
  std::optional<Texts> Addresses;
};

// The documents are held as parsed JSON values and embedded as they stand, not as strings of JSON.
struct MongoResult {
  std::optional<std::vector<json::Value>> Documents;
};

struct ClearRequest {
  std::optional<Texts> Services;
};

// Name and Text are written even when empty, while an empty Imports is left out. Readers must take
// a missing "imports" as no imports.
struct SchemaFile {
  std::string Name;
  std::string Text;
  Texts Imports;
};

// How a topic's messages are encoded: an Avro schema or a protobuf file set.
struct Schema {
  std::string Type;  // "AVRO" or "PROTOBUF"
  std::string Text;
  std::string Message;
  std::vector<SchemaFile> Files;
  Texts Imports;
  // The messages carry no schema-registry framing.
  bool Raw = false;
};

// The incoming side is Topic, Headers and Match; the Reply members describe the answer.
struct KafkaMock {
  std::string Topic;
  // The type is qualified because the member takes the same name. Unqualified, Headers would
  // change its meaning within the struct, which C++ does not allow. The same holds for the other
  // members named after their type, such as Fault and Schema below.
  agentapi::Headers Headers;
  // Left out when unfilled, unlike Reply, which is written as null.
  std::optional<json::Value> Match;
  std::string ReplyTopic;
  agentapi::Headers ReplyHeaders;
  std::optional<json::Value> Reply;
  // std::optional needs a complete type, so Schema has to stay defined above this struct.
  std::optional<Schema> ReplySchema;
};

struct KafkaMocksRequest {
  std::optional<std::vector<KafkaMock>> Mocks;
};

struct MarkRequest {
  std::optional<Texts> Topics;
};

// Maps each topic to a whole Schema, so the messages of several topics can be described in one
// request.
struct RawRequest {
  std::optional<std::map<std::string, Schema>> Topics;
};

struct TopicsRequest {
  // Topic to its number of partitions.
  std::optional<std::map<std::string, int64_t>> Topics;
};

// An empty list is left out, so a result without warnings has no keys at all. A reader must not
// demand "warnings".
struct TopicsResult {
  Texts Warnings;
};

struct QueuesRequest {
  std::optional<Texts> Queues;
};

struct Consumer {
  std::string Service;
  // The topic, queue or exchange it consumes.
  std::string Topic;
};

struct ConsumersRequest {
  std::optional<std::vector<Consumer>> Consumers;
};

// As in TopicsResult, nothing pending means that the key is missing, not that it holds [].
struct ConsumersResult {
  Texts Pending;
};

struct BucketsRequest {
  std::optional<Texts> Buckets;
};

// Key, Body, Headers and Time are written for each object, while Error and Mine appear only when
// filled.
struct Object {
  std::string Key;
  // The field list sets no AsBase64 here, unlike the raw members, so the prefix form has to be in
  // the string already.
  std::string Body;  // "base64:" form for bytes
  std::string Error;
  // Optional here, unlike the plain maps in the other records: null says that there are no headers
  // to report, and {} that the set is empty.
  std::optional<agentapi::Headers> Headers;
  bool Mine = false;
  base::Time Time;
};

struct ObjectsResult {
  std::optional<std::vector<Object>> Objects;
};

// Asks with the database URLs; SeededResult answers with a map that has such URLs as its keys.
struct SeededRequest {
  std::optional<Texts> Databases;
};

struct SeededResult {
  // Database URL to the tables that hold rows.
  std::optional<std::map<std::string, Texts>> Tables;
};

// Query is written even when false, whereas Script appears only when true. A reader must therefore
// take a missing "script" as false.
struct SQLRequest {
  std::string URL;
  std::string SQL;
  bool Query = false;
  bool Script = false;
};

// Affected is written even when 0, but empty Rows are left out. A query that matched nothing thus
// reads {"affected":0}, without a "rows" key.
struct SQLResult {
  std::vector<json::Object> Rows;
  int64_t Affected = 0;
};

// URL is the one key that is always present; an empty Collection or Document is left out, so the
// receiver cannot tell an empty text from one not given.
struct MongoRequest {
  std::string URL;
  std::string Collection;
  std::string Document;
};

// One HTTP mock answer.
struct Stub {
  std::string Method;
  std::string Path;
  // Written even when 0, so an unset status reaches the receiver as 0 rather than as a missing
  // key. Fault::Status differs: there 0 is left out.
  int Status = 0;
  agentapi::Headers Headers;
  // Body carries a JSON value and Raw carries bytes. The struct itself does not stop both from
  // being filled.
  std::optional<json::Value> Body;
  std::optional<std::string> Raw;
};

struct StubsRequest {
  std::string Service;
  std::optional<std::vector<Stub>> Stubs;
};

// Each member has an omit rule, so the JSON holds just what was set: a DelayMs of 200 alone gives
// {"delayMs":200}, and a default Fault gives {}.
struct Fault {
  int64_t DelayMs = 0;
  bool Unreachable = false;
  int Status = 0;
  agentapi::Headers Headers;
  std::optional<json::Value> Body;
  // Being optional, an empty string here is a filled value and differs from no Raw at all.
  std::optional<std::string> Raw;
};

// The "fault" key is written even for a default Fault, which then appears as an empty object.
struct FaultRequest {
  std::string Service;
  agentapi::Fault Fault;
};

// Pairs one topic with its schema; RawRequest carries the same pairing for many topics as a map.
struct SchemaRequest {
  std::string Topic;
  agentapi::Schema Schema;
};

struct ObjectsRequest {
  std::string Bucket;
  std::string Key;  // "*": every object of the bucket
};

// Apart from Headers, every key is written even when its text is empty, ContentType included.
struct PutObject {
  std::string Bucket;
  std::string Key;
  std::string Body;  // "base64:" form for bytes
  std::string ContentType;
  agentapi::Headers Headers;
};

// Empty Args and an empty Pattern are both left out, so a request that has neither carries just
// the address.
struct RedisRequest {
  std::string Addr;
  Texts Args;
  std::string Pattern;
};

// TtlMs is written even when 0, while an unfilled Value is left out. A key can therefore be listed
// by name and type without its content.
struct RedisKey {
  std::string Name;
  std::string Type;
  int64_t TtlMs = 0;
  std::optional<json::Value> Value;
};

// Both lists are left out when empty, so an empty result is {}.
struct RedisResult {
  std::vector<RedisKey> Keys;
  Texts Others;
};

// Both keys are written whatever they hold: Services as null when unset, and Kafka as false.
struct ActivityRequest {
  std::optional<Texts> Services;
  bool Kafka = false;
};

// Busy and Seen are written even at false and 0; Why appears only when it has text.
struct Activity {
  bool Busy = false;
  int64_t Seen = 0;
  std::string Why;
};

// What a reset empties; each infrastructure kind fills its part.
struct ResetRequest {
  // Empty members are left out, except Kafka, so a default request reads {"kafka":false}.
  Texts Databases;
  std::map<std::string, Texts> Keep;
  bool S3 = false;
  std::string Redis;
  // The one flag here without an omit rule: false is written out, while a false S3 or SQS is left
  // out.
  bool Kafka = false;
  Texts RabbitMQ;
  bool SQS = false;
  // Two levels of "not set": no Consul at all leaves the key out, while a ConsulRequest with an
  // unset KV still counts as present and carries a null "kv".
  std::optional<ConsulRequest> Consul;
};

// A reset that did not wait and left nothing behind is an empty object, because both members are
// left out when empty.
struct ResetResult {
  int64_t WaitedMs = 0;
  Texts Behind;

  // How long the reset waited for the consumers.
  base::Duration Waited() const;
};

// The flags are written even when false, so a definitions file states them outright; an empty
// VHost or empty Arguments are left out.
struct RabbitExchange {
  std::string Name;
  std::string VHost;
  std::string Type;
  bool Durable = false;
  bool AutoDelete = false;
  bool Internal = false;
  // A JSON object rather than a map of texts, so numbers stay numbers. The broker test relies on
  // 9007199254740993 coming back digit for digit.
  json::Object Arguments;
};

struct RabbitQueue {
  std::string Name;
  std::string VHost;
  // Left out when empty. The broker test gives the type through the x-queue-type argument instead.
  std::string Type;
  bool Durable = false;
  bool AutoDelete = false;
  json::Object Arguments;
};

// Source and Destination refer to other entries by name, so renaming an exchange or queue means
// changing its bindings too.
struct RabbitBinding {
  std::string VHost;
  std::string Source;
  std::string Destination;
  std::string Kind;  // destination_type
  std::string RoutingKey;
  json::Object Arguments;
};

// RabbitMQ topology; also the format of a definitions file.
struct Definitions {
  // An unset list differs from an empty one, so test for a value before dereferencing, as
  // queueNamed and bindingTo do in the broker test.
  std::optional<std::vector<RabbitExchange>> Exchanges;
  std::optional<std::vector<RabbitQueue>> Queues;
  std::optional<std::vector<RabbitBinding>> Bindings;
};

// Service, Port and Name are written even when empty or 0; empty Tags are left out.
struct ConsulService {
  std::string Service;
  int Port = 0;
  std::string Name;
  Texts Tags;
};

// One HTTP call that the agent makes from inside the cluster.
struct HTTPAction {
  std::string Service;
  int Port = 0;
  std::string Method;
  std::string Path;
  agentapi::Headers Headers;
  // As in Stub, Body is a JSON value and Raw is bytes. Both are optional, so a call without any
  // content is expressible.
  std::optional<json::Value> Body;
  std::optional<std::string> Raw;
  int64_t TimeoutMs = 0;

  // The call's own time limit: TimeoutMs, or 30 s when it is 0 or negative.
  base::Duration Timeout() const;
};

struct HTTPResult {
  // Written even when 0, as is an empty Body; only empty Headers are left out.
  int Status = 0;
  agentapi::Headers Headers;
  std::string Body;  // "base64:" form for bytes
};

// One message to send.
struct ProduceAction {
  std::string Topic;
  agentapi::Headers Headers;
  // The JSON form of the message, with Raw as its byte form. An unfilled one is left out.
  std::optional<json::Value> Value;
  std::optional<std::string> Raw;
  // Optional, so a message without any schema simply lacks the key.
  std::optional<agentapi::Schema> Schema;
};

// One message seen on a topic, queue or exchange.
struct Message {
  std::string Topic;
  // 32 bits for the partition and 64 for the offset, the widths that Kafka itself uses. Both are
  // written even when 0, since 0 is a valid partition and offset.
  int32_t Partition = 0;
  int64_t Offset = 0;
  std::string Key;
  std::string Value;  // "base64:" form for bytes
  std::string Error;
  agentapi::Headers Headers;
  bool Mocked = false;
  std::string From;
  base::Time Time;
  // The sender's address; never travels.
  std::string FromIP;
};

// One request that a recording proxy saw.
struct Record {
  // Written even when 0, like Status, so a reader can count on both keys.
  int64_t Seq = 0;
  base::Time Time;
  std::string Method;
  std::string Path;
  std::string RemoteIP;
  std::string Caller;
  int Status = 0;
  std::string RequestBody;
  // Left out when false, so a missing "requestCut" means that the body was not cut.
  bool RequestCut = false;
  agentapi::Headers RequestHeaders;
  std::string ResponseBody;
  std::string Error;
  bool Stubbed = false;
};

// One entry of a Consul key export.
struct KVEntry {
  std::string Key;
  // Optional, so a key without a value (null) differs from one whose value is zero bytes long.
  std::optional<std::string> Value;
};

// The field lists.

template <>
struct Fields<ErrorBody> {
  // Pairs a JSON key with a member pointer. A member that is absent from its list does not travel,
  // so a new member needs an entry here too, and a renamed key changes the format for both
  // programs. A specialization must be declared before code that would instantiate Fields for its
  // type.
  static constexpr auto kList = std::make_tuple(F("error", &ErrorBody::Error));
};
template <>
struct Fields<ConsulRequest> {
  // AsBase64 applies to the map's values and not its keys: a value "hi" travels as "aGk=".
  static constexpr auto kList = std::make_tuple(F<AsBase64>("kv", &ConsulRequest::KV));
};
template <>
struct Fields<ReachRequest> {
  static constexpr auto kList = std::make_tuple(F("addresses", &ReachRequest::Addresses));
};
template <>
struct Fields<MongoResult> {
  static constexpr auto kList = std::make_tuple(F("documents", &MongoResult::Documents));
};
template <>
struct Fields<ClearRequest> {
  static constexpr auto kList = std::make_tuple(F("services", &ClearRequest::Services));
};
template <>
struct Fields<KafkaMocksRequest> {
  // The entries are records themselves, so their keys come from Fields<KafkaMock> further down.
  static constexpr auto kList = std::make_tuple(F("mocks", &KafkaMocksRequest::Mocks));
};
template <>
struct Fields<MarkRequest> {
  static constexpr auto kList = std::make_tuple(F("topics", &MarkRequest::Topics));
};
template <>
struct Fields<RawRequest> {
  static constexpr auto kList = std::make_tuple(F("topics", &RawRequest::Topics));
};
template <>
struct Fields<TopicsRequest> {
  static constexpr auto kList = std::make_tuple(F("topics", &TopicsRequest::Topics));
};
template <>
struct Fields<TopicsResult> {
  // Omit::kEmpty suits a plain vector, which has no unset state of its own to write as null.
  static constexpr auto kList =
      std::make_tuple(F("warnings", &TopicsResult::Warnings, Omit::kEmpty));
};
template <>
struct Fields<QueuesRequest> {
  static constexpr auto kList = std::make_tuple(F("queues", &QueuesRequest::Queues));
};
template <>
struct Fields<ConsumersRequest> {
  static constexpr auto kList = std::make_tuple(F("consumers", &ConsumersRequest::Consumers));
};
template <>
struct Fields<ConsumersResult> {
  static constexpr auto kList =
      std::make_tuple(F("pending", &ConsumersResult::Pending, Omit::kEmpty));
};
template <>
struct Fields<BucketsRequest> {
  static constexpr auto kList = std::make_tuple(F("buckets", &BucketsRequest::Buckets));
};
template <>
struct Fields<ObjectsResult> {
  static constexpr auto kList = std::make_tuple(F("objects", &ObjectsResult::Objects));
};
template <>
struct Fields<SeededRequest> {
  static constexpr auto kList = std::make_tuple(F("databases", &SeededRequest::Databases));
};
template <>
struct Fields<SeededResult> {
  static constexpr auto kList = std::make_tuple(F("tables", &SeededResult::Tables));
};
template <>
struct Fields<SQLRequest> {
  // No omit rule on "query", so the receiver sees the choice spelled out either way.
  static constexpr auto kList = std::make_tuple(
      F("url", &SQLRequest::URL), F("sql", &SQLRequest::SQL), F("query", &SQLRequest::Query),
      F("script", &SQLRequest::Script, Omit::kEmpty));
};
template <>
struct Fields<SQLResult> {
  static constexpr auto kList = std::make_tuple(F("rows", &SQLResult::Rows, Omit::kEmpty),
                                                F("affected", &SQLResult::Affected));
};
template <>
struct Fields<MongoRequest> {
  static constexpr auto kList = std::make_tuple(
      F("url", &MongoRequest::URL), F("collection", &MongoRequest::Collection, Omit::kEmpty),
      F("document", &MongoRequest::Document, Omit::kEmpty));
};
template <>
struct Fields<Stub> {
  // The two content keys use different rules: "body" is tied to being empty, "raw" to being
  // absent, which keeps a deliberately empty raw answer apart from none.
  static constexpr auto kList = std::make_tuple(
      F("method", &Stub::Method), F("path", &Stub::Path), F("status", &Stub::Status),
      F("headers", &Stub::Headers, Omit::kEmpty), F("body", &Stub::Body, Omit::kEmpty),
      F<AsBase64>("raw", &Stub::Raw, Omit::kAbsent));
};
template <>
struct Fields<StubsRequest> {
  static constexpr auto kList =
      std::make_tuple(F("service", &StubsRequest::Service), F("stubs", &StubsRequest::Stubs));
};
template <>
struct Fields<Fault> {
  // "raw" uses kAbsent as in Stub, so an empty byte answer is not mistaken for a fault without
  // one.
  static constexpr auto kList = std::make_tuple(
      F("delayMs", &Fault::DelayMs, Omit::kEmpty),
      F("unreachable", &Fault::Unreachable, Omit::kEmpty),
      F("status", &Fault::Status, Omit::kEmpty), F("headers", &Fault::Headers, Omit::kEmpty),
      F("body", &Fault::Body, Omit::kEmpty), F<AsBase64>("raw", &Fault::Raw, Omit::kAbsent));
};
template <>
struct Fields<FaultRequest> {
  static constexpr auto kList =
      std::make_tuple(F("service", &FaultRequest::Service), F("fault", &FaultRequest::Fault));
};
template <>
struct Fields<SchemaRequest> {
  static constexpr auto kList =
      std::make_tuple(F("topic", &SchemaRequest::Topic), F("schema", &SchemaRequest::Schema));
};
template <>
struct Fields<Schema> {
  // "type" and "text" have no omit rule, so a schema described through "files" still carries a
  // "text" key, even if empty.
  static constexpr auto kList = std::make_tuple(
      F("type", &Schema::Type), F("text", &Schema::Text),
      F("message", &Schema::Message, Omit::kEmpty), F("files", &Schema::Files, Omit::kEmpty),
      F("imports", &Schema::Imports, Omit::kEmpty), F("raw", &Schema::Raw, Omit::kEmpty));
};
template <>
struct Fields<SchemaFile> {
  static constexpr auto kList =
      std::make_tuple(F("name", &SchemaFile::Name), F("text", &SchemaFile::Text),
                      F("imports", &SchemaFile::Imports, Omit::kEmpty));
};
template <>
struct Fields<Consumer> {
  static constexpr auto kList =
      std::make_tuple(F("service", &Consumer::Service), F("topic", &Consumer::Topic));
};
template <>
struct Fields<ObjectsRequest> {
  static constexpr auto kList =
      std::make_tuple(F("bucket", &ObjectsRequest::Bucket), F("key", &ObjectsRequest::Key));
};
template <>
struct Fields<Object> {
  // "headers" has no omit rule on purpose of its optional type: unset becomes null instead of a
  // missing key.
  static constexpr auto kList =
      std::make_tuple(F("key", &Object::Key), F("body", &Object::Body),
                      F("error", &Object::Error, Omit::kEmpty), F("headers", &Object::Headers),
                      F("mine", &Object::Mine, Omit::kEmpty), F("time", &Object::Time));
};
template <>
struct Fields<PutObject> {
  static constexpr auto kList = std::make_tuple(
      F("bucket", &PutObject::Bucket), F("key", &PutObject::Key), F("body", &PutObject::Body),
      F("contentType", &PutObject::ContentType), F("headers", &PutObject::Headers, Omit::kEmpty));
};
template <>
struct Fields<RedisRequest> {
  static constexpr auto kList =
      std::make_tuple(F("addr", &RedisRequest::Addr), F("args", &RedisRequest::Args, Omit::kEmpty),
                      F("pattern", &RedisRequest::Pattern, Omit::kEmpty));
};
template <>
struct Fields<RedisResult> {
  static constexpr auto kList = std::make_tuple(F("keys", &RedisResult::Keys, Omit::kEmpty),
                                                F("others", &RedisResult::Others, Omit::kEmpty));
};
template <>
struct Fields<RedisKey> {
  static constexpr auto kList =
      std::make_tuple(F("name", &RedisKey::Name), F("type", &RedisKey::Type),
                      F("ttlMs", &RedisKey::TtlMs), F("value", &RedisKey::Value, Omit::kEmpty));
};
template <>
struct Fields<ActivityRequest> {
  static constexpr auto kList = std::make_tuple(F("services", &ActivityRequest::Services),
                                                F("kafka", &ActivityRequest::Kafka));
};
template <>
struct Fields<Activity> {
  static constexpr auto kList =
      std::make_tuple(F("busy", &Activity::Busy), F("seen", &Activity::Seen),
                      F("why", &Activity::Why, Omit::kEmpty));
};
template <>
struct Fields<ResetRequest> {
  static constexpr auto kList = std::make_tuple(
      F("databases", &ResetRequest::Databases, Omit::kEmpty),
      F("keep", &ResetRequest::Keep, Omit::kEmpty), F("s3", &ResetRequest::S3, Omit::kEmpty),
      F("redis", &ResetRequest::Redis, Omit::kEmpty), F("kafka", &ResetRequest::Kafka),
      F("rabbitmq", &ResetRequest::RabbitMQ, Omit::kEmpty),
      F("sqs", &ResetRequest::SQS, Omit::kEmpty), F("consul", &ResetRequest::Consul, Omit::kEmpty));
};
template <>
struct Fields<ResetResult> {
  static constexpr auto kList = std::make_tuple(F("waitedMs", &ResetResult::WaitedMs, Omit::kEmpty),
                                                F("behind", &ResetResult::Behind, Omit::kEmpty));
};
template <>
struct Fields<RabbitExchange> {
  // The snake_case keys, such as auto_delete, are those of RabbitMQ's own definitions files and
  // must stay as they are for import and export to work.
  static constexpr auto kList = std::make_tuple(
      F("name", &RabbitExchange::Name), F("vhost", &RabbitExchange::VHost, Omit::kEmpty),
      F("type", &RabbitExchange::Type), F("durable", &RabbitExchange::Durable),
      F("auto_delete", &RabbitExchange::AutoDelete), F("internal", &RabbitExchange::Internal),
      F("arguments", &RabbitExchange::Arguments, Omit::kEmpty));
};
template <>
struct Fields<RabbitQueue> {
  static constexpr auto kList = std::make_tuple(
      F("name", &RabbitQueue::Name), F("vhost", &RabbitQueue::VHost, Omit::kEmpty),
      F("type", &RabbitQueue::Type, Omit::kEmpty), F("durable", &RabbitQueue::Durable),
      F("auto_delete", &RabbitQueue::AutoDelete),
      F("arguments", &RabbitQueue::Arguments, Omit::kEmpty));
};
template <>
struct Fields<RabbitBinding> {
  // The member Kind maps to the key "destination_type"; the C++ name never appears in the JSON.
  static constexpr auto kList = std::make_tuple(
      F("vhost", &RabbitBinding::VHost, Omit::kEmpty), F("source", &RabbitBinding::Source),
      F("destination", &RabbitBinding::Destination), F("destination_type", &RabbitBinding::Kind),
      F("routing_key", &RabbitBinding::RoutingKey),
      F("arguments", &RabbitBinding::Arguments, Omit::kEmpty));
};
template <>
struct Fields<Definitions> {
  // Only these three keys are modelled, so the users, permissions and version keys of a broker's
  // export are not written back.
  static constexpr auto kList =
      std::make_tuple(F("exchanges", &Definitions::Exchanges), F("queues", &Definitions::Queues),
                      F("bindings", &Definitions::Bindings));
};
template <>
struct Fields<ConsulService> {
  static constexpr auto kList = std::make_tuple(
      F("service", &ConsulService::Service), F("port", &ConsulService::Port),
      F("name", &ConsulService::Name), F("tags", &ConsulService::Tags, Omit::kEmpty));
};
template <>
struct Fields<HTTPAction> {
  // A TimeoutMs of 0 is left out and reads back as 0, which Timeout() turns into 30 s; the default
  // thus survives the trip.
  static constexpr auto kList = std::make_tuple(
      F("service", &HTTPAction::Service), F("port", &HTTPAction::Port),
      F("method", &HTTPAction::Method), F("path", &HTTPAction::Path),
      F("headers", &HTTPAction::Headers, Omit::kEmpty), F("body", &HTTPAction::Body, Omit::kEmpty),
      F<AsBase64>("raw", &HTTPAction::Raw, Omit::kAbsent),
      F("timeoutMs", &HTTPAction::TimeoutMs, Omit::kEmpty));
};
template <>
struct Fields<HTTPResult> {
  static constexpr auto kList = std::make_tuple(F("status", &HTTPResult::Status),
                                                F("headers", &HTTPResult::Headers, Omit::kEmpty),
                                                F("body", &HTTPResult::Body));
};
template <>
struct Fields<ProduceAction> {
  static constexpr auto kList = std::make_tuple(
      F("topic", &ProduceAction::Topic), F("headers", &ProduceAction::Headers, Omit::kEmpty),
      F("value", &ProduceAction::Value, Omit::kEmpty),
      F<AsBase64>("raw", &ProduceAction::Raw, Omit::kAbsent),
      F("schema", &ProduceAction::Schema, Omit::kEmpty));
};
template <>
struct Fields<KafkaMock> {
  // "reply" has no omit rule while "match" has one, so a mock without a reply says so with an
  // explicit null.
  static constexpr auto kList = std::make_tuple(
      F("topic", &KafkaMock::Topic), F("headers", &KafkaMock::Headers, Omit::kEmpty),
      F("match", &KafkaMock::Match, Omit::kEmpty), F("replyTopic", &KafkaMock::ReplyTopic),
      F("replyHeaders", &KafkaMock::ReplyHeaders, Omit::kEmpty), F("reply", &KafkaMock::Reply),
      F("replySchema", &KafkaMock::ReplySchema, Omit::kEmpty));
};
template <>
struct Fields<Message> {
  static constexpr auto kList = std::make_tuple(
      F("topic", &Message::Topic), F("partition", &Message::Partition),
      F("offset", &Message::Offset), F("key", &Message::Key, Omit::kEmpty),
      F("value", &Message::Value), F("error", &Message::Error, Omit::kEmpty),
      F("headers", &Message::Headers, Omit::kEmpty), F("mocked", &Message::Mocked, Omit::kEmpty),
      F("from", &Message::From, Omit::kEmpty), F("time", &Message::Time));
};
template <>
struct Fields<Record> {
  static constexpr auto kList = std::make_tuple(
      F("seq", &Record::Seq), F("time", &Record::Time), F("method", &Record::Method),
      F("path", &Record::Path), F("remoteIP", &Record::RemoteIP),
      F("caller", &Record::Caller, Omit::kEmpty), F("status", &Record::Status),
      F("requestBody", &Record::RequestBody, Omit::kEmpty),
      F("requestCut", &Record::RequestCut, Omit::kEmpty),
      F("requestHeaders", &Record::RequestHeaders, Omit::kEmpty),
      F("responseBody", &Record::ResponseBody, Omit::kEmpty),
      F("error", &Record::Error, Omit::kEmpty), F("stubbed", &Record::Stubbed, Omit::kEmpty));
};
template <>
struct Fields<KVEntry> {
  // No omit rule on "value": an unset one is written as null, and a filled one as Base64, so
  // arbitrary bytes fit in the JSON text.
  static constexpr auto kList =
      std::make_tuple(F("key", &KVEntry::Key), F<AsBase64>("value", &KVEntry::Value));
};

}  // namespace morlisk::agentapi
