// Avro schemas parsed into a tree that the payload check can walk, and the JSON form of decoded
// Avro values, so that a decoded message can be compared with a scenario's JSON expectation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace morlisk::avrojson {

struct Schema;

struct Field {
  std::string Name;
  const Schema* Type = nullptr;
  bool HasDefault = false;
};

// One node of a schema tree. A named type used in several places is one shared node, so a
// recursive record makes a cycle: walkers keep track of the records they are inside.
struct Schema {
  // "null", "boolean", "int", "long", "float", "double", "bytes", "string", "record", "enum",
  // "array", "map", "fixed" or "union" ("error" reads as "record").
  std::string Type;
  // The logical type when it is valid for the type; empty otherwise.
  std::string Logical;
  // The full name of a record, enum or fixed type.
  std::string Name;
  std::vector<Field> Fields;
  // The items of an array, the values of a map.
  const Schema* Of = nullptr;
  std::vector<const Schema*> Branches;
  std::vector<std::string> Symbols;
  int64_t Size = 0;
  int Scale = 0;
};

// The nodes of one parsed schema; they live as long as the tree.
class Tree {
 public:
  Tree() = default;
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const Schema& Root() const { return *root_; }

 private:
  friend class Parser;
  std::vector<std::unique_ptr<Schema>> nodes_;
  const Schema* root_ = nullptr;
};

// Parses the schema `text`. The texts of `more` define named types that `text` may use; they
// are parsed first, in order, each distinct text once. Names are letters, digits and "_" of the
// Basic Multilingual Plane, not beginning with a digit.
base::Result<Tree> Parse(std::string_view text, const std::vector<std::string>& more = {});

// The JSON form of decoded values of a node: dates and timestamps as texts, decimals as numbers
// with `Scale` digits after the point, bytes as text or "base64:" and their Base64 form.
json::Value IntValue(const Schema& schema, int64_t value);
json::Value FloatValue(float value);
json::Value DoubleValue(double value);
base::Result<json::Value> BytesValue(const Schema& schema, std::string_view bytes);

// Decodes one value of the binary encoding: records and maps become objects, unions the value
// of their branch, enums their symbol, other values take the forms above.
base::Result<json::Value> Decode(const Schema& schema, std::string_view data);

}  // namespace morlisk::avrojson
