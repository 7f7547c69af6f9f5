#include "contract/avro.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "contract/converter.h"

namespace morlisk::contract {

namespace {

using json::Value;

const std::set<std::string, std::less<>> kPrimitives = {"null",  "boolean", "int",   "long",
                                                        "float", "double",  "bytes", "string"};

// Folders below the start of a search that never hold a service's own schemas.
const std::set<std::string, std::less<>> kSkippedFolders = {"target", "build", "bin",
                                                            "out",    "dist",  "node_modules"};

// Nesting of the written-in schema; deeper ones are refused before they are written or parsed.
constexpr int kMaxNesting = 1000;

std::string avroName(const std::string& name, const std::string& space) {
  if (!space.empty() && name.find('.') == std::string::npos) return space + "." + name;
  return name;
}

std::string spaceOfName(const std::string& full) {
  auto dot = full.rfind('.');
  return dot == std::string::npos ? "" : full.substr(0, dot);
}

const std::string* textMember(const Value& v, std::string_view key) {
  const Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// (full name, its namespace) of a named map inside `space`.
std::pair<std::string, std::string> spaceOf(const Value& map, const std::string& space) {
  std::string ns = space;
  if (const std::string* own = textMember(map, "namespace")) ns = *own;
  const std::string* name = textMember(map, "name");
  std::string full = avroName(name != nullptr ? *name : "", ns);
  return {full, spaceOfName(full)};
}

bool isDefinition(const Value& v) {
  if (!v.is_object()) return false;
  const std::string* type = textMember(v, "type");
  return type != nullptr &&
         (*type == "record" || *type == "error" || *type == "enum" || *type == "fixed");
}

// The first JSON value of a text; what follows it is not looked at.
base::Result<Value> decodeJSON(std::string_view text) {
  json::ParseOptions options;
  options.allow_trailing = true;
  return json::Parse(text, options);
}

// The top-level definitions of a schema file by full name.
std::map<std::string, Value> avroTypes(std::string_view content) {
  std::map<std::string, Value> types;
  auto decoded = decodeJSON(content);
  if (!decoded.ok()) return types;
  std::vector<const Value*> elements;
  if (decoded->is_array()) {
    for (const auto& e : decoded->as_array()) elements.push_back(&e);
  } else {
    elements.push_back(&*decoded);
  }
  for (const Value* e : elements) {
    if (!e->is_object()) continue;
    const std::string* name = textMember(*e, "name");
    if (name == nullptr) continue;
    const std::string* ns = textMember(*e, "namespace");
    types.emplace(avroName(*name, ns != nullptr ? *ns : ""), *e);
  }
  return types;
}

// Adds the .avsc files below `disk` (the service's folder `rel`, forward slashes) to `out` in
// the order of the search: the names of each folder in lexical order, folders walked where
// they stand.
void listIn(const std::string& disk, const std::string& rel, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(disk, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    std::string path = rel == "." ? name : rel + "/" + name;
    std::error_code e;
    // Linked folders are not followed: a link to a folder above would make the walk endless.
    if (entry.is_directory(e) && !entry.is_symlink(e)) {
      if (name.starts_with(".") || kSkippedFolders.count(name) != 0) continue;
      listIn(entry.path().string(), path, out);
      continue;
    }
    if (entry.path().extension() == ".avsc" && entry.is_regular_file(e)) out.push_back(path);
  }
}

class avroInliner {
 public:
  explicit avroInliner(reader& r) : reader_(r) {}

  // Collects the types that a schema defines itself.
  void define(const Value& v, std::string space) {
    if (v.is_object()) {
      if (isDefinition(v)) {
        auto [full, inner] = spaceOf(v, space);
        defined_.insert(full);
        space = inner;
      }
      for (std::string_view key : {"type", "items", "values"}) {
        if (const Value* m = v.Find(key)) define(*m, space);
      }
      if (const Value* fields = v.Find("fields"); fields != nullptr && fields->is_array()) {
        define(*fields, space);
      }
    } else if (v.is_array()) {
      for (const auto& e : v.as_array()) define(e, space);
    }
  }

  // Writes in every named type that is neither primitive nor defined so far, at its first use.
  base::Result<Value> inline_(const Value& v, const std::string& space, int depth) {
    if (depth > kMaxNesting)
      return base::Errorf("the schema is nested deeper than %d levels", kMaxNesting);
    if (v.is_array()) {
      json::Array out;
      for (const auto& e : v.as_array()) {
        ASSIGN_OR_RETURN(Value item, inline_(e, space, depth + 1));
        out.push_back(std::move(item));
      }
      return Value(std::move(out));
    }
    if (v.is_string()) {
      std::string full = avroName(v.as_string(), space);
      if (kPrimitives.count(v.as_string()) != 0 || defined_.count(full) != 0) return v;
      ASSIGN_OR_RETURN(Value definition, search(full));
      define(definition, "");
      if (definition.is_object()) {
        definition["name"] = full;
        definition.as_object().erase("namespace");
      }
      return inline_(definition, "", depth + 1);
    }
    if (!v.is_object()) return v;
    Value out = v;
    if (isDefinition(v)) {
      std::string inner = spaceOf(v, space).second;
      auto fields = out.as_object().find("fields");
      if (fields != out.as_object().end() && fields->second.is_array()) {
        for (Value& field : fields->second.as_array()) {
          if (!field.is_object() || field.Find("type") == nullptr) continue;
          ASSIGN_OR_RETURN(field["type"], inline_(*field.Find("type"), inner, depth + 1));
        }
      }
      return out;
    }
    for (std::string_view key : {"type", "items", "values"}) {
      const Value* m = v.Find(key);
      if (m == nullptr || m->is_null()) continue;
      if (key == "type" && m->is_string() &&
          (m->as_string() == "array" || m->as_string() == "map")) {
        continue;
      }
      ASSIGN_OR_RETURN(out[std::string(key)], inline_(*m, space, depth + 1));
    }
    return out;
  }

 private:
  // The top-level definition of `full` in the first file that has one, searching the folder of
  // the contract and then each folder above it. Each folder is listed and each file read at
  // most once per load, and every read counts toward the reader's limit.
  base::Result<Value> search(const std::string& full) {
    for (const std::string& folder : reader_.above()) {
      auto [listed, fresh] = listings_.try_emplace(folder);
      if (fresh) listIn(reader_.Resolve(folder), folder, listed->second);
      for (const std::string& path : listed->second) {
        auto types = types_.find(path);
        if (types == types_.end()) {
          // Past the limit the search stops; a file that cannot be read defines nothing.
          bool last = reader_.files().size() >= kMaxReads;
          auto content = reader_.read(reader_.Resolve(path));
          if (last) return content.error();
          types = types_
                      .emplace(path,
                               content.ok() ? avroTypes(*content) : std::map<std::string, Value>{})
                      .first;
        }
        if (auto t = types->second.find(full); t != types->second.end()) return t->second;
      }
    }
    return base::Errorf("type %s is not in the schema, and no .avsc file of the service defines it",
                        full);
  }

  reader& reader_;
  std::set<std::string> defined_;
  // Per folder of the search, its .avsc files in order; per file, its top-level definitions.
  std::map<std::string, std::vector<std::string>> listings_;
  std::map<std::string, std::map<std::string, Value>> types_;
};

// The system's JSON form less its escaping of "<", ">" and "&", which Avro tools need not see.
std::string writeUnescaped(const Value& v) {
  std::string text = json::Write(v);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    std::string_view escape = std::string_view(text).substr(i, 6);
    if (escape == "\\u003c") {
      out += '<';
    } else if (escape == "\\u003e") {
      out += '>';
    } else if (escape == "\\u0026") {
      out += '&';
    } else {
      out.append(text, i, 2);
      ++i;
      continue;
    }
    i += 5;
  }
  return std::string(base::TrimSpace(out));
}

base::Result<std::string> avroText(reader& r) {
  ASSIGN_OR_RETURN(std::string content, r.main());
  ASSIGN_OR_RETURN(Value schema, decodeJSON(content));
  avroInliner inliner(r);
  inliner.define(schema, "");
  ASSIGN_OR_RETURN(Value inlined, inliner.inline_(schema, "", 0));
  if (r.files().size() == 1) return content;
  return writeUnescaped(inlined);
}

class avroConverter : treeConverter {
 public:
  explicit avroConverter(SchemaArena& arena) : treeConverter(arena) {}

  const Schema* convert(const avrojson::Schema& tree) { return finish(fromTree(tree)); }

 private:
  const Schema* fromTree(const avrojson::Schema& t) {
    if (t.Type == "map") {
      Schema* s = typed("object");
      s->additionalProperties.schema = fromTree(*t.Of);
      return s;
    }
    if (t.Type == "enum") {
      Schema* s = typed("string");
      for (const auto& symbol : t.Symbols) s->enum_.push_back(Value(symbol));
      return s;
    }
    if (t.Type == "array") {
      Schema* s = typed("array");
      s->items = fromTree(*t.Of);
      return s;
    }
    if (t.Type == "union") {
      if (t.Branches.size() == 2 &&
          (t.Branches[0]->Type == "null" || t.Branches[1]->Type == "null")) {
        const avrojson::Schema* other =
            t.Branches[0]->Type == "null" ? t.Branches[1] : t.Branches[0];
        return nullable(fromTree(*other));
      }
      Schema* s = arena_.New();
      for (const auto* b : t.Branches) s->oneOf.push_back(fromTree(*b));
      return s;
    }
    if (t.Type == "record") {
      if (auto it = records_.find(t.Name); it != records_.end()) return it->second;
      Schema* s = typed("object");
      records_[t.Name] = s;
      for (const auto& f : t.Fields) {
        if (!f.HasDefault) s->required.push_back(f.Name);
        s->properties[f.Name] = fromTree(*f.Type);
      }
      return s;
    }
    if (t.Logical == "decimal") return typed("number");
    if (t.Logical == "date" || t.Logical == "timestamp-millis" || t.Logical == "timestamp-micros") {
      Schema* s = arena_.New();
      s->type = {"string", "integer"};
      return s;
    }
    if (t.Type == "int" || t.Type == "long") return typed("integer");
    if (t.Type == "float" || t.Type == "double") return typed("number");
    if (t.Type == "boolean") return typed("boolean");
    if (t.Type == "null") return typed("null");
    return typed("string");
  }

  std::map<std::string, const Schema*> records_;
};

}  // namespace

const Schema* fromAvro(const avrojson::Schema& tree, SchemaArena& arena) {
  return avroConverter(arena).convert(tree);
}

base::Result<SchemaPtr> LoadAvro(const Source& source) {
  std::function<base::Result<SchemaPtr>(reader&)> loader =
      [](reader& r) -> base::Result<SchemaPtr> {
    ASSIGN_OR_RETURN(std::string text, avroText(r));
    ASSIGN_OR_RETURN(avrojson::Tree tree, avrojson::Parse(text));
    auto arena = std::make_shared<SchemaArena>();
    const Schema* root = fromAvro(tree.Root(), *arena);
    return Share(std::move(arena), root);
  };
  ASSIGN_OR_RETURN(std::shared_ptr<const SchemaPtr> schema, load(source, "Avro", loader));
  return *schema;
}

base::Result<std::string> AvroText(const Source& source) {
  std::function<base::Result<std::string>(reader&)> loader = avroText;
  ASSIGN_OR_RETURN(std::shared_ptr<const std::string> text, load(source, "Avro schema", loader));
  return *text;
}

base::Result<const Schema*> SchemaFromAvro(const json::Value& avro, SchemaArena& arena) {
  ASSIGN_OR_RETURN(avrojson::Tree tree, avrojson::Parse(json::Write(avro)));
  return fromAvro(tree.Root(), arena);
}

}  // namespace morlisk::contract
