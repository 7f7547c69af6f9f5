// The common part of the package's converters from a type tree (an Avro schema, a protobuf
// message) to contract schemas.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "contract/schema.h"

namespace morlisk::contract {

class treeConverter {
 protected:
  explicit treeConverter(SchemaArena& arena) : arena_(arena) {}

  // A new node that allows the one type.
  Schema* typed(std::string type) {
    Schema* s = arena_.New();
    s->type.push_back(std::move(type));
    return s;
  }

  // A node that allows null besides what `original` allows. The original may be a record that
  // is still being filled (it refers to itself), so the copy is made again by finish().
  Schema* nullable(const Schema* original) {
    Schema* copy = arena_.Copy(*original);
    copy->nullable = true;
    copies_.emplace_back(copy, original);
    return copy;
  }

  // The root of the converted tree, once each nullable copy holds its finished original.
  const Schema* finish(const Schema* root) {
    for (auto [copy, original] : copies_) {
      *copy = *original;
      copy->nullable = true;
    }
    return root;
  }

  SchemaArena& arena_;

 private:
  std::vector<std::pair<Schema*, const Schema*>> copies_;
};

}  // namespace morlisk::contract
