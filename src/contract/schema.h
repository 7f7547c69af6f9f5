// The contract schema: the one schema record that every contract kind (OpenAPI, AsyncAPI, Avro,
// protobuf) hands to the payload check. Schemas form graphs (recursive records, self-referring
// OpenAPI schemas), so the nodes of one load live in a SchemaArena and link to each other by
// plain pointers; the arena is freed as a whole, which keeps cycles from leaking.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"

namespace morlisk::contract {

struct Schema;

// `additionalProperties`: a flag that may be absent, and an optional schema for the members
// that `properties` does not name.
struct AdditionalProperties {
  std::optional<bool> flag;
  const Schema* schema = nullptr;
};

struct Schema {
  // Type names ("object", "array", "string", "number", "integer", "boolean", "null"); absent
  // and empty both mean any type.
  std::vector<std::string> type;
  // Allowed values (`enum`; the keyword is reserved in C++). Empty: no restriction.
  std::vector<json::Value> enum_;
  // Null is allowed besides the listed types.
  bool nullable = false;
  std::vector<const Schema*> allOf;
  std::vector<const Schema*> oneOf;
  std::vector<const Schema*> anyOf;
  std::map<std::string, const Schema*> properties;
  std::vector<std::string> required;
  AdditionalProperties additionalProperties;
  // The schema of list elements, or nullptr.
  const Schema* items = nullptr;
};

// Owner of the schema nodes of one load. Nodes keep their address for the arena's life, so
// builders may hand out pointers to nodes that are still being filled (a record that refers
// to itself). Not thread-safe while building; read-only afterwards.
class SchemaArena {
 public:
  SchemaArena() = default;
  SchemaArena(const SchemaArena&) = delete;
  SchemaArena& operator=(const SchemaArena&) = delete;

  // A new empty node.
  Schema* New() { return &nodes_.emplace_back(); }
  // A new node holding a shallow copy of `s` (its sub-schemas are shared, not copied).
  Schema* Copy(const Schema& s) { return &nodes_.emplace_back(s); }
  size_t size() const { return nodes_.size(); }

 private:
  std::deque<Schema> nodes_;
};

// A schema handed out on its own (Avro and protobuf contracts): it keeps its arena alive.
using SchemaPtr = std::shared_ptr<const Schema>;

// `root` (a node of `arena`) as a SchemaPtr that shares ownership of the whole arena.
inline SchemaPtr Share(std::shared_ptr<const SchemaArena> arena, const Schema* root) {
  return SchemaPtr(std::move(arena), root);
}

}  // namespace morlisk::contract
