/*
 * Runs one MongoDB request on a client made for that call and returns the answer as JSON values.
 * The request's collection decides the path: with one, the document is checked as a filter and run
 * as a find; without one, it is sent as a command. Both paths turn BSON into JSON through ToJSON.
 * The only state shared between calls is the driver's one-time setup.
 */
#include "agent/mongo.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "json/value.h"

namespace morlisk::agent {
namespace {

// Documents one query answers at most.
constexpr int kMaxDocuments = 10000;

// The driver must be initialised once before its other calls; call_once makes concurrent first
// requests wait until that is done. The empty log handler keeps the driver's own messages out of
// the output.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  });
}

struct BsonFree {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using Bson = std::unique_ptr<bson_t, BsonFree>;

// Goes through relaxed extended JSON text, which the driver allocates and which is freed after
// parsing, whether or not the parse succeeded.
base::Result<json::Value> ToJSON(const bson_t* doc) {
  size_t len = 0;
  char* text = bson_as_relaxed_extended_json(doc, &len);
  if (text == nullptr) return base::Errorf("a document cannot be written as JSON");
  auto parsed = json::Parse(std::string_view(text, len));
  bson_free(text);
  return parsed;
}

base::Result<void> CheckFilter(const json::Value& filter, const std::string& collection) {
  if (!filter.is_object()) return base::Errorf("the filter of %s is not a JSON object", collection);
  for (const auto& [key, value] : filter.as_object()) {
    if (!key.empty() && key[0] == '$') {
      return base::Errorf("the filter of %s uses the operator %s, which the agent does not run",
                          collection, key);
    }
    // A plain value has no keys to look at. For {"total":{"$gt":1}} the outer key passes and the
    // inner loop refuses $gt.
    if (!value.is_object()) continue;
    for (const auto& [inner, unused] : value.as_object()) {
      if (!inner.empty() && inner[0] == '$') {
        return base::Errorf("the filter of %s uses the operator %s, which the agent does not run",
                            collection, inner);
      }
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<agentapi::MongoResult> Mongo(const base::Context& ctx,
                                          const agentapi::MongoRequest& req) {
  InitOnce();
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(req.URL.c_str(), &err);
  if (uri == nullptr) return base::Errorf("the MongoDB URL is not valid: %s", err.message);
  int ms = 10000;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // With 300 ms left, all three timeouts are 300. With 25 s left, server selection and socket
    // get 25000 and connecting 10000. A deadline already past still gives 100, and none at all
    // gives 10000.
    ms = static_cast<int>(std::clamp<int64_t>(left.count(), 100, 60000));
  }
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, std::min(ms, 10000));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, ms);
  // Copied, because the name belongs to `uri`, which is destroyed below.
  std::string db = mongoc_uri_get_database(uri) != nullptr ? mongoc_uri_get_database(uri) : "";
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (client == nullptr) return base::Errorf("cannot reach MongoDB: %s", err.message);
  std::unique_ptr<mongoc_client_t, void (*)(mongoc_client_t*)> owner(client, mongoc_client_destroy);
  mongoc_client_set_appname(client, "morlisk-agent");
  if (db.empty()) return base::Errorf("the MongoDB URL names no database");

  std::string text = req.Document.empty() ? "{}" : req.Document;
  if (!req.Collection.empty()) {
    ASSIGN_OR_RETURN(json::Value filter, json::Parse(text));
    TRY(CheckFilter(filter, req.Collection));
  }
  Bson doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                              static_cast<ssize_t>(text.size()), &err));
  if (doc == nullptr) return base::Errorf("the MongoDB document is not extended JSON: %s", err.message);

  agentapi::MongoResult result;
  // Set at once, so that a query matching nothing answers an empty list, not an absent one.
  result.Documents.emplace();
  if (req.Collection.empty()) {
    bson_t reply;
    bool ok = mongoc_client_command_simple(client, db.c_str(), doc.get(), nullptr, &reply, &err);
    // The driver initialises the reply even when the command fails, so it is owned before `ok` is
    // looked at.
    Bson reply_owner(&reply);
    if (!ok) return base::Errorf("the MongoDB command failed: %s", err.message);
    ASSIGN_OR_RETURN(json::Value v, ToJSON(&reply));
    // Released first, so that the reply is destroyed once only; if ToJSON fails, the owner does
    // it.
    reply_owner.release();
    bson_destroy(&reply);
    result.Documents->push_back(std::move(v));
    return result;
  }
  mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), req.Collection.c_str());
  std::unique_ptr<mongoc_collection_t, void (*)(mongoc_collection_t*)> coll_owner(
      coll, mongoc_collection_destroy);
  // Of 10,001 matching documents, 10,000 are answered, without an error.
  Bson opts(BCON_NEW("limit", BCON_INT64(kMaxDocuments)));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, doc.get(), opts.get(), nullptr);
  std::unique_ptr<mongoc_cursor_t, void (*)(mongoc_cursor_t*)> cursor_owner(cursor,
                                                                           mongoc_cursor_destroy);
  const bson_t* found = nullptr;
  // `found` belongs to the cursor and lasts only until the next step, so each document is
  // converted at once.
  while (mongoc_cursor_next(cursor, &found)) {
    if (ctx.Done()) return base::Errorf("the MongoDB query was stopped: %v", *ctx.Err());
    ASSIGN_OR_RETURN(json::Value v, ToJSON(found));
    result.Documents->push_back(std::move(v));
  }
  // The loop ends the same way at the last document and on a failure; only this call tells them
  // apart. Documents already read are then dropped.
  if (mongoc_cursor_error(cursor, &err)) {
    return base::Errorf("the MongoDB query of %s failed: %s", req.Collection, err.message);
  }
  return result;
}

}  // namespace morlisk::agent
