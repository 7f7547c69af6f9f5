/*
 * Reads parsed JSON without raising errors: field returns nullptr where there is nothing to read,
 * and all three functions accept nullptr, so calls can be nested without checks between them.
 */
#include "execx/kubejson.h"

#include "base/text.h"

namespace morlisk::execx {

const json::Value* field(const json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const json::Value* found = v->Find(key);
  if (found == nullptr) {
    // Reached only without an exact match; of several keys that differ in case, the first in the
    // object's order wins.
    for (const auto& [k, member] : v->as_object()) {
      if (base::EqualFold(k, key)) {
        found = &member;
        break;
      }
    }
  }
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

std::string textOf(const json::Value* v) {
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

int64_t intOf(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  return v->as_number().ToInt64().value_or(0);
}

}  // namespace morlisk::execx
