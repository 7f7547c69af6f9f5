/*
 * Walks a JSON value and a contract schema side by side and gathers readable problems, each led by
 * the path of the value concerned. validate() guards the depth and the "*" wildcard, then walk()
 * applies the schema and calls validate() again for members, elements and merged schemas. allOf is
 * folded into a copy by merge(), while oneOf and anyOf go through variantProblems(). Both keep
 * results by address, so schema and value must stay in place during a call.
 */
#include "contract/check.h"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::contract {

namespace {

using json::Value;

// Deeper walks are cut short: a chain of schemas can be far longer than any real value.
constexpr int kMaxDepth = 1000;

// Tries the text as a 64-bit integer first, then as a double without a fraction. So 12, 1.0 and
// 1e3 are integers, while 1.5 is not, nor is 1e19, which lies beyond 2^63.
bool isInteger(std::string_view text) {
  int64_t i = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && end == text.data() + text.size()) return true;
  double d = 0;
  auto [dend, dec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (dec != std::errc() || dend != text.data() + text.size()) return false;
  // [-2^63, 2^63): both bounds are exact doubles.
  return std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
         d < 9223372036854775808.0;
}

// Names the kind in the schema's words. 2.0 is reported as "integer", the narrower type; walk()
// lets an integer pass where "number" is asked for.
std::string jsonType(const Value& v) {
  switch (v.type()) {
    case Value::Type::kObject:
      return "object";
    case Value::Type::kArray:
      return "array";
    case Value::Type::kString:
      return "string";
    case Value::Type::kBool:
      return "boolean";
    case Value::Type::kNull:
      return "null";
    case Value::Type::kNumber: {
      const json::Number& n = v.as_number();
      if (n.form() == json::Number::Form::kInt) return "integer";
      return isInteger(n.Text()) ? "integer" : "number";
    }
  }
  return "null";
}

// Numbers are equal by exact decimal value, as in the matcher: read as doubles, two different
// large integers (ids such as 9007199254740993 and 9007199254740992) would pass for one enum
// entry. 1, 1.0 and 1e0 are still equal.
bool equalJSON(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return a.as_number() == b.as_number();
  auto scalar = [](const Value& v) -> std::optional<std::string> {
    switch (v.type()) {
      case Value::Type::kString:
        return v.as_string();
      case Value::Type::kBool:
        return v.as_bool() ? "true" : "false";
      case Value::Type::kNumber:
        return v.as_number().Text();
      default:
        return std::nullopt;
    }
  };
  auto sa = scalar(a);
  auto sb = scalar(b);
  // Scalars of different kinds are compared by their text, so the string "5" equals the number 5.
  if (sa && sb) return *sa == *sb;
  // null, lists and maps equal only their own kind.
  return !sa && !sb && a == b;
}

std::string show(const Value& v) { return json::Write(v); }

std::string showEnum(const std::vector<Value>& values) {
  std::vector<std::string> parts;
  parts.reserve(values.size());
  for (const Value& v : values) parts.push_back(show(v));
  return "[" + base::Join(parts, ", ") + "]";
}

std::vector<std::string> propNames(const Schema& s) { return base::SortedKeys(s.properties); }

bool hasType(const Schema& s, std::string_view t) {
  for (const std::string& x : s.type) {
    if (x == t) return true;
  }
  return false;
}

class checker {
 public:
  explicit checker(int mode) : mode_(mode) {}

  void validate(const Schema* s, const Value& v, const std::string& path,
                std::vector<std::string>& problems) {
    // No schema means no rule: a null variant of a oneOf therefore matches any value.
    if (s == nullptr) return;
    // Outside full mode the string "*" stands for any value, whatever type the schema asks for.
    if (mode_ != kFull && v.is_string() && v.as_string() == "*") return;
    if (depth_ >= kMaxDepth) {
      problems.push_back(path + ": the schema nests too deeply to check");
      return;
    }
    // The count covers all nested calls, those made through variants included, so a schema that
    // leads back to itself on the same value ends at the limit.
    ++depth_;
    walk(*s, v, path, problems);
    --depth_;
  }

 private:
  void walk(const Schema& s, const Value& v, const std::string& path,
            std::vector<std::string>& problems) {
    auto add = [&](std::string message) { problems.push_back(path + ": " + message); };
    if (!s.allOf.empty()) {
      const Schema* merged = merge(&s, 0);
      if (merged == nullptr) {
        add("the schema nests too deeply to check");
        return;
      }
      // The merged copy has no allOf left, so this second walk goes past this branch.
      validate(merged, v, path, problems);
      return;
    }
    if (!s.oneOf.empty() || !s.anyOf.empty()) {
      const std::vector<std::string>* first = nullptr;
      for (const auto* list : {&s.oneOf, &s.anyOf}) {
        for (const Schema* variant : *list) {
          const std::vector<std::string>& p = variantProblems(variant, v, path);
          // The first variant without problems accepts the value, for oneOf as for anyOf.
          if (p.empty()) return;
          // std::map does not move its entries when others are added, so a pointer into memo_
          // stays valid while later variants are checked.
          if (first == nullptr) first = &p;
        }
      }
      // first is set by now: at least one list has an entry, and each entry tried left a problem.
      add(base::Format("matches none of the oneOf/anyOf variants (first: %s)",
                       base::Join(*first, "; ")));
      return;
    }
    if (v.is_null()) {
      // An absent or empty type list means any type, null included.
      if (!s.nullable && !s.type.empty() && !hasType(s, "null")) add("null is not allowed");
      return;
    }
    std::string t = jsonType(v);
    if (!s.type.empty() && !hasType(s, t) && !(t == "integer" && hasType(s, "number"))) {
      add(base::Format("expected %s, got %s", base::Join(s.type, "|"), t));
      // A wrong type ends the walk, so one misplaced value is not reported again for its enum or
      // members.
      return;
    }
    if (!s.enum_.empty()) {
      bool found = false;
      for (const Value& e : s.enum_) {
        if (equalJSON(e, v)) {
          found = true;
          break;
        }
      }
      if (!found) add(base::Format("value %s is not one of %s", show(v), showEnum(s.enum_)));
    }
    if (v.is_object()) {
      // A member is checked by the property of its name, else by the schema for additional ones.
      // It is unknown only if the schema lists properties and does not openly allow others; an
      // object schema without properties takes any member.
      const json::Object& members = v.as_object();
      for (const auto& [key, member] : members) {
        std::string at = path + "." + key;
        if (auto it = s.properties.find(key); it != s.properties.end()) {
          validate(it->second, member, at, problems);
        } else if (s.additionalProperties.schema != nullptr) {
          validate(s.additionalProperties.schema, member, at, problems);
        } else if (!s.properties.empty() && s.additionalProperties.flag != true) {
          add(base::Format("unknown field '%s' (contract has: %s)", key,
                           base::Join(propNames(s), ", ")));
        }
      }
      // A partial value may leave out required fields, but the members it does have are still
      // checked.
      if (mode_ != kPartial) {
        for (const std::string& name : s.required) {
          if (members.find(name) == members.end()) {
            add(base::Format("missing required field '%s'", name));
          }
        }
      }
    }
    if (v.is_array() && s.items != nullptr) {
      const json::Array& elements = v.as_array();
      for (size_t i = 0; i < elements.size(); ++i) {
        validate(s.items, elements[i], path + "[" + std::to_string(i) + "]", problems);
      }
    }
  }

  // The problems of one variant, each computed once per value: variants that share schemas
  // through references would otherwise make the work grow exponentially. A variant met again
  // while it is being checked on the same value proves nothing and does not match.
  const std::vector<std::string>& variantProblems(const Schema* s, const Value& v,
                                                  const std::string& path) {
    // The address stands for one place in the value, so the path inside the stored messages fits
    // each later use.
    auto key = std::make_pair(s, &v);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    // Take A as anyOf of A and string, with the value "x": the inner A is still active and fails,
    // string matches, and so A matches. For 5 both fail.
    if (!active_.insert(key).second) {
      // This answer holds only while the outer check is running, so it is not stored in memo_.
      cycle_ = {path + ": the schema refers to itself"};
      return cycle_;
    }
    std::vector<std::string> p;
    validate(s, v, path, p);
    active_.erase(key);
    return memo_.emplace(key, std::move(p)).first->second;
  }

  // The schema with its allOf entries combined into one copy, made once per schema. An entry
  // that leads back to a schema being combined is skipped. Null when the entries nest deeper
  // than a walk may go.
  const Schema* merge(const Schema* s, int depth) {
    if (auto it = merged_.find(s); it != merged_.end()) return it->second;
    if (depth >= kMaxDepth) return nullptr;
    Schema* m = arena_.Copy(*s);
    m->allOf.clear();
    merging_.insert(s);
    for (const Schema* entry : s->allOf) {
      if (entry == nullptr) continue;
      const Schema* src = entry;
      if (!entry->allOf.empty()) {
        // An entry that is still being combined has no finished copy to read from; going into it
        // would never end.
        if (merging_.count(entry) > 0) continue;
        src = merge(entry, depth + 1);
        if (src == nullptr) {
          // Unmarked on failure too, otherwise a later merge would skip this schema as if it were
          // still in progress.
          merging_.erase(s);
          return nullptr;
        }
      }
      // Later entries win: a property of the same name replaces the one from the schema itself or
      // from an earlier entry. For the type it is the other way round, the first one given stays.
      for (const auto& [name, p] : src->properties) m->properties[name] = p;
      m->required.insert(m->required.end(), src->required.begin(), src->required.end());
      if (m->type.empty()) m->type = src->type;
      if (src->additionalProperties.flag.has_value() ||
          src->additionalProperties.schema != nullptr) {
        m->additionalProperties = src->additionalProperties;
      }
    }
    merging_.erase(s);
    merged_.emplace(s, m);
    return m;
  }

  int mode_;
  int depth_ = 0;
  // Owns the merged copies, which the pointers in merged_ and the keys of memo_ refer to until the
  // checker is gone.
  SchemaArena arena_;
  std::unordered_map<const Schema*, const Schema*> merged_;
  std::set<const Schema*> merging_;
  std::map<std::pair<const Schema*, const Value*>, std::vector<std::string>> memo_;
  std::set<std::pair<const Schema*, const Value*>> active_;
  std::vector<std::string> cycle_;
};

}  // namespace

// Each call has its own checker, so no stored result can meet another value that later sits at the
// same address. Paths start at "$", as in "$.lines[0].price".
std::vector<std::string> Validate(const Schema* schema, const json::Value& value, int mode) {
  std::vector<std::string> problems;
  checker c(mode);
  c.validate(schema, value, "$", problems);
  return problems;
}

}  // namespace morlisk::contract
