/*
 * Loads JSON or YAML documents, follows $ref pointers within and between them, and turns the
 * schema nodes it reaches into Schema objects. A location carries its file and pointer along with
 * the node, so that relative references and error texts work from any place. Documents are parsed
 * once and stay at a fixed address, which lets nodes be recognized by pointer. Building has two
 * stages: get() hands out a node that may still be empty, and finish() must run afterwards to fill
 * the queued ones.
 */
#include "contract/document.h"

#include <cctype>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "yaml/yaml.h"

namespace morlisk::contract {

using json::Value;

// The key is escaped before it is appended: child "a/b" of pointer "/x" becomes "/x/a~1b", which
// lookupPointer splits back into the same two keys.
located located::child(const std::string& key, const json::Value* v) const {
  return located{file, pointer + "/" + escapeToken(key), v};
}

// Works in one pass, so the "~" it writes is not escaped again: "a/b~c" becomes "a~1b~0c".
std::string escapeToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The order matters. "~01" stands for the key "~1": replacing "~1" first finds nothing, then "~0"
// gives "~1". The other way round would end in "/".
std::string unescapeToken(std::string_view token) {
  return base::ReplaceAll(base::ReplaceAll(token, "~1", "/"), "~0", "~");
}

// A fragment that is not valid percent-encoding is used as written instead of failing.
std::string fragmentPointer(std::string_view fragment) {
  auto decoded = base::PathUnescape(fragment);
  return decoded.ok() ? *decoded : std::string(fragment);
}

// Returns null when the pointer leads nowhere. The empty pointer is the whole document, and any
// other must begin with a slash.
const json::Value* lookupPointer(const json::Value& doc, std::string_view pointer) {
  if (pointer.empty()) return &doc;
  if (pointer.front() != '/') return nullptr;
  const Value* cur = &doc;
  for (const std::string& raw : base::Split(pointer.substr(1), "/")) {
    std::string token = unescapeToken(raw);
    if (cur->is_object()) {
      cur = cur->Find(token);
    } else if (cur->is_array()) {
      // An array index is plain decimal without leading zeros, so "0" and "10" count but "01" and
      // "-" do not. At most 18 digits keep std::stoull within 64 bits, so it cannot throw.
      bool digits = !token.empty() && token.size() <= 18 &&
                    token.find_first_not_of("0123456789") == std::string::npos &&
                    (token == "0" || token.front() != '0');
      if (!digits) return nullptr;
      size_t i = std::stoull(token);
      cur = i < cur->as_array().size() ? &cur->as_array()[i] : nullptr;
    } else {
      return nullptr;
    }
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

const std::string* refOf(const json::Value& v) {
  const Value* ref = v.Find("$ref");
  return ref != nullptr && ref->is_string() ? &ref->as_string() : nullptr;
}

// True for a leading "//" or a scheme: a letter, then letters, digits, "+", "-" or ".", up to a
// colon. "urn:x" is remote; "a/b:c.yaml" is not, because the slash comes before the colon.
bool isRemote(std::string_view location) {
  if (location.starts_with("//")) return true;
  if (location.empty() || !std::isalpha(static_cast<unsigned char>(location.front()))) {
    return false;
  }
  for (size_t i = 1; i < location.size(); ++i) {
    char c = location[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

// Integers keep their digits as written, since a double would lose some of the large ones. Other
// numbers go through double and fall back to their own text when they have no double value.
std::string plainText(const json::Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return "<nil>";
    case Value::Type::kBool:
      return v.as_bool() ? "true" : "false";
    case Value::Type::kString:
      return v.as_string();
    case Value::Type::kNumber: {
      const json::Number& n = v.as_number();
      if (n.form() == json::Number::Form::kInt) return n.Text();
      if (auto d = n.ToDouble()) return base::FormatFloat(*d);
      return n.Text();
    }
    default:
      return json::Write(v);
  }
}

base::Result<json::Value> parseDocument(std::string_view text, const std::string& path,
                                        bool plain_keys) {
  text = base::TrimBOM(text);
  std::string_view trimmed = base::TrimSpace(text);
  // Flow-style YAML also begins with a brace or bracket, as in {a: 1}. A failed JSON parse is
  // therefore not an error yet; the text goes on to the YAML parser, whose error is the one
  // reported.
  if (trimmed.starts_with("{") || trimmed.starts_with("[")) {
    auto v = json::Parse(text);
    if (v.ok()) return v;
  }
  auto node = yaml::Parse(text);
  if (!node.ok()) return base::Errorf("%s: %v", path, node.error());
  auto v = yaml::ToJson(*node, kMaxDocumentValues,
                        plain_keys ? yaml::KeyText(plainText) : yaml::KeyText());
  if (!v.ok()) return base::Errorf("%s: %v", path, v.error());
  return v;
}

// Values are held through unique_ptr, so the returned pointer stays valid while more documents are
// added. A failed load is not stored, and the next call tries again.
base::Result<const json::Value*> documents::doc(const std::string& path) {
  auto it = docs_.find(path);
  if (it != docs_.end()) return it->second.get();
  ASSIGN_OR_RETURN(std::string text, reader_.relative(path));
  ASSIGN_OR_RETURN(Value v, parseDocument(text, path));
  auto owned = std::make_unique<Value>(std::move(v));
  const Value* out = owned.get();
  docs_.emplace(path, std::move(owned));
  return out;
}

// From "api/a.yaml", the reference "b.yaml#/x" leads to "api/b.yaml" at "/x", while "#/x" stays in
// the same file. Without a fragment the target is the whole document.
base::Result<located> documents::resolve(const std::string& ref, const located& from) {
  size_t hash = ref.find('#');
  std::string file_part = ref.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : ref.substr(hash + 1);
  if (isRemote(file_part)) return base::Errorf("$ref to %s: only files are supported", file_part);
  std::string target = from.file;
  if (!file_part.empty()) {
    auto unescaped = base::PathUnescape(file_part);
    std::string p = unescaped.ok() ? *unescaped : file_part;
    if (p.starts_with("/")) {
      // A leading slash means the root of the document tree rather than the referring file's
      // directory: "/x/a.yaml" becomes "x/a.yaml".
      target = base::CleanPath(p.substr(
          p.find_first_not_of('/') == std::string::npos ? p.size() : p.find_first_not_of('/')));
    } else {
      target = base::CleanPath(base::JoinPath(base::DirName(from.file), p));
    }
  }
  auto d = doc(target);
  if (!d.ok()) return base::Errorf("%s: $ref %s: %w", from.file, ref, d.error());
  std::string pointer = fragmentPointer(fragment);
  const Value* node = lookupPointer(**d, pointer);
  if (node == nullptr) return base::Errorf("%s: $ref %s not found", from.file, ref);
  return located{target, pointer, node};
}

// Counts one value without its children; an object also brings the bytes of its keys. Both limits
// are inclusive and the totals carry over between calls. With addAll, {"ab": "cd"} counts 2 values
// and 4 bytes.
bool documentSize::add(const Value& v) {
  ++values_;
  if (v.is_string()) bytes_ += v.as_string().size();
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) bytes_ += k.size();
  }
  return values_ <= max_values_ && bytes_ <= kMaxDocumentBytes;
}

bool documentSize::addAll(const Value& v) {
  if (!add(v)) return false;
  if (v.is_array()) {
    for (const Value& e : v.as_array()) {
      if (!addAll(e)) return false;
    }
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) {
      if (!addAll(e)) return false;
    }
  }
  return true;
}

// Follows references until a node has none, so members beside a $ref are ignored. If A refers to B
// and B to C, both A and B are remembered as ending at C.
base::Result<located> schemaBuilder::deref(located at) {
  // Every reference met is remembered with where its chain ends: schemas that refer along one
  // long chain would otherwise each walk the rest of it.
  std::vector<const Value*> chain;
  std::set<const Value*> seen;
  while (const std::string* ref = refOf(*at.node)) {
    if (auto known = ends_.find(at.node); known != ends_.end()) {
      at = known->second;
      break;
    }
    if (!seen.insert(at.node).second) {
      return base::Errorf("%s#%s: $ref %s leads back to itself", at.file, at.pointer, *ref);
    }
    chain.push_back(at.node);
    // Each step resolves against the file of the node just reached, since a chain may cross
    // documents.
    ASSIGN_OR_RETURN(at, resolve_(*ref, at));
  }
  for (const Value* node : chain) ends_.emplace(node, at);
  return at;
}

// The same document node yields the same Schema, which lets a schema refer to itself without
// endless building.
base::Result<Schema*> schemaBuilder::get(const located& start) {
  ASSIGN_OR_RETURN(located at, deref(start));
  const Value& v = *at.node;
  if (v.is_bool()) {
    // Boolean schemas are not modelled: both accept anything.
    if (any_ == nullptr) any_ = arena_.New();
    return any_;
  }
  if (!v.is_object()) return base::Errorf("%s#%s: a schema must be a map", at.file, at.pointer);
  auto [it, inserted] = memo_.emplace(&v, nullptr);
  if (!inserted) return it->second;
  Schema* s = arena_.New();
  it->second = s;
  // Only queued here: filling at once would recurse as deep as the schemas nest.
  pending_.emplace_back(s, std::move(at));
  return s;
}

base::Result<void> schemaBuilder::finish() {
  while (!pending_.empty()) {
    // The entry is moved out and removed first, because fill() calls get(), which may append to
    // pending_ and move its storage.
    auto [s, at] = std::move(pending_.back());
    pending_.pop_back();
    TRY(fill(*s, at));
  }
  return base::Ok();
}

// Copies the keywords it knows and ignores the others. A known keyword of the wrong shape is an
// error naming file and pointer, except a nullable that is not a flag, which is skipped.
base::Result<void> schemaBuilder::fill(Schema& s, const located& at) {
  const Value& v = *at.node;
  auto bad = [&at](std::string_view key, std::string_view want) {
    return base::Errorf("%s#%s: %s must be %s", at.file, at.pointer, key, want);
  };
  if (const Value* type = v.Find("type")) {
    if (type->is_string()) {
      s.type.push_back(type->as_string());
    } else if (type->is_array()) {
      for (const Value& t : type->as_array()) {
        if (!t.is_string()) return bad("type", "a type name or a list of them");
        s.type.push_back(t.as_string());
      }
    } else {
      return bad("type", "a type name or a list of them");
    }
  }
  if (const Value* nullable = v.Find("nullable"); nullable != nullptr && nullable->is_bool()) {
    s.nullable = nullable->as_bool();
  }
  if (const Value* values = v.Find("enum")) {
    if (!values->is_array()) return bad("enum", "a list");
    s.enum_ = values->as_array();
  }
  for (auto [key, list] :
       {std::pair{"allOf", &s.allOf}, std::pair{"oneOf", &s.oneOf}, std::pair{"anyOf", &s.anyOf}}) {
    const Value* entries = v.Find(key);
    if (entries == nullptr) continue;
    if (!entries->is_array()) return bad(key, "a list of schemas");
    // Entries get pointers such as "/allOf/0", so an error inside one names its exact place.
    located base = at.child(key, entries);
    for (size_t i = 0; i < entries->as_array().size(); ++i) {
      ASSIGN_OR_RETURN(Schema * sub, get(base.child(std::to_string(i), &entries->as_array()[i])));
      list->push_back(sub);
    }
  }
  if (const Value* props = v.Find("properties")) {
    if (!props->is_object()) return bad("properties", "a map of schemas");
    located base = at.child("properties", props);
    for (const auto& [name, p] : props->as_object()) {
      ASSIGN_OR_RETURN(s.properties[name], get(base.child(name, &p)));
    }
  }
  if (const Value* required = v.Find("required")) {
    if (!required->is_array()) return bad("required", "a list of names");
    for (const Value& name : required->as_array()) {
      if (!name.is_string()) return bad("required", "a list of names");
      s.required.push_back(name.as_string());
    }
  }
  if (const Value* more = v.Find("additionalProperties")) {
    if (more->is_bool()) {
      s.additionalProperties.flag = more->as_bool();
    } else if (more->is_object()) {
      ASSIGN_OR_RETURN(s.additionalProperties.schema, get(at.child("additionalProperties", more)));
    } else {
      return bad("additionalProperties", "a flag or a schema");
    }
  }
  if (const Value* items = v.Find("items")) {
    // A list of schemas (one per position) is not modelled: the elements go unchecked.
    if (items->is_object() || items->is_bool()) {
      ASSIGN_OR_RETURN(s.items, get(at.child("items", items)));
    } else if (!items->is_array()) {
      return bad("items", "a schema");
    }
  }
  return base::Ok();
}

}  // namespace morlisk::contract
