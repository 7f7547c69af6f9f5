/*
 * Turns an OpenAPI document into a typed model and into one self-contained text, and answers
 * lookups on that model. A load first proves that the references resolve, then builds paths and
 * component schemas into an arena that the model keeps alive. The one-file text starts with the
 * same load, then copies parts of other files into the root's components. Both walks take the
 * document's structure from eachChild, so a new place for references is added there. Lookups
 * choose a path template, then a method, then a JSON schema by media type.
 */
#include "contract/openapi.h"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "contract/document.h"
#include "yaml/yaml.h"

namespace morlisk::contract {

namespace {

using json::Value;

// The structural kinds of an OpenAPI document that may hold references.
enum class Kind {
  kDocument,
  kComponents,
  kPathItem,
  kOperation,
  kCallback,
  kParameter,
  kHeader,
  kRequestBody,
  kResponse,
  kMediaType,
  kEncoding,
  kSchema,
  kExample,
  kLink,
  kSecurityScheme,
};

// The fixed methods of a path item, as the document writes them.
constexpr std::string_view kMethods[] = {"connect", "delete", "get", "head",  "options",
                                         "patch",   "post",   "put", "query", "trace"};

// V is deduced as const or mutable, so the reference check can read and the internalizer can
// rewrite through the same lookup. A node that is not a map gives nullptr, like an absent key.
template <class V>
V* member(V& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto& o = node.as_object();
  auto it = o.find(std::string(key));
  return it == o.end() ? nullptr : &it->second;
}

// Calls visit(kind, child, pointer suffix) for every child of `node` that the document
// structure gives a kind. Extensions ("x-...") and free values (examples, defaults) are not
// visited, so a "$ref" inside them is left alone.
template <class V, class F>
void eachChild(Kind kind, V& node, F&& visit) {
  // The visitor may change the child it is handed, as walk does, but must not add or remove
  // entries of the map or list around it, which is still being iterated.
  if (!node.is_object()) return;
  auto one = [&](std::string_view key, Kind k) {
    if (V* c = member(node, key)) visit(k, *c, "/" + escapeToken(key));
  };
  // A missing member or one of the wrong shape is passed over without an error; modelBuilder
  // reports the shapes it depends on.
  auto mapOf = [&](std::string_view key, Kind k) {
    V* m = member(node, key);
    if (m == nullptr || !m->is_object()) return;
    for (auto& [name, c] : m->as_object()) {
      // Outside schemas, "x-" keys are extensions; inside, they may be property names.
      if (kind != Kind::kSchema && name.starts_with("x-")) continue;
      // Both parts are escaped, so the path "/pets/{id}" gives the suffix "/paths/~1pets~1{id}"
      // and its slashes do not read as further pointer steps.
      visit(k, c, "/" + escapeToken(key) + "/" + escapeToken(name));
    }
  };
  auto listOf = [&](std::string_view key, Kind k) {
    V* l = member(node, key);
    if (l == nullptr || !l->is_array()) return;
    auto& items = l->as_array();
    for (size_t i = 0; i < items.size(); ++i) {
      visit(k, items[i], "/" + escapeToken(key) + "/" + std::to_string(i));
    }
  };
  switch (kind) {
    case Kind::kDocument:
      mapOf("paths", Kind::kPathItem);
      mapOf("webhooks", Kind::kPathItem);
      one("components", Kind::kComponents);
      break;
    case Kind::kComponents:
      mapOf("schemas", Kind::kSchema);
      mapOf("responses", Kind::kResponse);
      mapOf("parameters", Kind::kParameter);
      mapOf("examples", Kind::kExample);
      mapOf("requestBodies", Kind::kRequestBody);
      mapOf("headers", Kind::kHeader);
      mapOf("securitySchemes", Kind::kSecurityScheme);
      mapOf("links", Kind::kLink);
      mapOf("callbacks", Kind::kCallback);
      mapOf("pathItems", Kind::kPathItem);
      break;
    case Kind::kPathItem:
      listOf("parameters", Kind::kParameter);
      for (std::string_view m : kMethods) one(m, Kind::kOperation);
      mapOf("additionalOperations", Kind::kOperation);
      break;
    case Kind::kOperation:
      listOf("parameters", Kind::kParameter);
      one("requestBody", Kind::kRequestBody);
      mapOf("responses", Kind::kResponse);
      mapOf("callbacks", Kind::kCallback);
      break;
    case Kind::kCallback:
      // A callback has no fixed member for its path items: its own keys are the expressions, so
      // the node itself is iterated.
      for (auto& [expr, c] : node.as_object()) {
        if (!expr.starts_with("x-")) visit(Kind::kPathItem, c, "/" + escapeToken(expr));
      }
      break;
    case Kind::kParameter:
    case Kind::kHeader:
      one("schema", Kind::kSchema);
      mapOf("content", Kind::kMediaType);
      mapOf("examples", Kind::kExample);
      break;
    case Kind::kRequestBody:
      mapOf("content", Kind::kMediaType);
      break;
    case Kind::kResponse:
      mapOf("headers", Kind::kHeader);
      mapOf("content", Kind::kMediaType);
      mapOf("links", Kind::kLink);
      break;
    case Kind::kMediaType:
      one("schema", Kind::kSchema);
      mapOf("examples", Kind::kExample);
      mapOf("encoding", Kind::kEncoding);
      break;
    case Kind::kEncoding:
      mapOf("headers", Kind::kHeader);
      break;
    case Kind::kSchema:
      for (std::string_view k :
           {"properties", "patternProperties", "dependentSchemas", "$defs", "definitions"}) {
        mapOf(k, Kind::kSchema);
      }
      // Several of these may be a plain boolean instead of a schema. It is still visited, but
      // holds no "$ref" and ends at the map check above.
      for (std::string_view k :
           {"additionalProperties", "not", "if", "then", "else", "contains", "propertyNames",
            "unevaluatedProperties", "unevaluatedItems", "additionalItems"}) {
        one(k, Kind::kSchema);
      }
      for (std::string_view k : {"allOf", "anyOf", "oneOf", "prefixItems"}) {
        listOf(k, Kind::kSchema);
      }
      // "items" is either one schema or, in older JSON Schema drafts, a list with a schema per
      // position; the suffix needs the index in the second case.
      if (V* items = member(node, "items"); items != nullptr && items->is_array()) {
        listOf("items", Kind::kSchema);
      } else {
        one("items", Kind::kSchema);
      }
      break;
    // Nothing below these is visited, but a reference standing in their own place is still
    // handled, because callers look for "$ref" before asking for children.
    case Kind::kExample:
    case Kind::kLink:
    case Kind::kSecurityScheme:
      break;
  }
}

// The section of `components` that holds things of a kind ("" for none).
std::string_view sectionOf(Kind k) {
  // An empty answer tells rewrite to copy the target in where it is used. Path items take that way
  // although `components` may have a "pathItems" section, and so do operations, media types and
  // encodings.
  switch (k) {
    case Kind::kSchema:
      return "schemas";
    case Kind::kResponse:
      return "responses";
    case Kind::kParameter:
      return "parameters";
    case Kind::kExample:
      return "examples";
    case Kind::kRequestBody:
      return "requestBodies";
    case Kind::kHeader:
      return "headers";
    case Kind::kSecurityScheme:
      return "securitySchemes";
    case Kind::kLink:
      return "links";
    case Kind::kCallback:
      return "callbacks";
    default:
      return "";
  }
}

// Every reference of the document's structure resolves: the loader's check that what it
// hands out is complete. Iterative, so long chains of references cannot exhaust the stack.
base::Result<void> checkReferences(documents& docs, const located& root) {
  std::vector<std::pair<Kind, located>> work{{Kind::kDocument, root}};
  std::set<std::pair<Kind, const Value*>> seen;
  while (!work.empty()) {
    Kind kind = work.back().first;
    located at = std::move(work.back().second);
    work.pop_back();
    // This ends cycles. The kind is part of the key because one value may be reached as, say, a
    // schema and a response, and its children differ between the two.
    if (!seen.insert({kind, at.node}).second) continue;
    if (const std::string* ref = refOf(*at.node)) {
      ASSIGN_OR_RETURN(located target, docs.resolve(*ref, at));
      // The target keeps the kind of the place that named it, and brings its own file, against
      // which its relative references are then resolved. Members beside the "$ref" are not
      // visited.
      work.emplace_back(kind, std::move(target));
      continue;
    }
    eachChild(kind, *at.node, [&](Kind k, const Value& c, const std::string& suffix) {
      work.emplace_back(k, located{at.file, at.pointer + suffix, &c});
    });
  }
  return base::Ok();
}

// The parts of the document that the system reads, built into the typed model.
class modelBuilder {
 public:
  // The resolver given to schemas_ captures `this`, so a builder must stay where it was
  // constructed for as long as it is used.
  modelBuilder(documents& docs, SchemaArena& arena)
      : docs_(docs), schemas_(arena, [this](const std::string& ref, const located& from) {
          return docs_.resolve(ref, from);
        }) {}

  // Webhooks and the other component sections are covered by checkReferences but not modelled
  // here. A `paths` that is not a map is an error, while a `schemas` section of the wrong shape is
  // passed over.
  base::Result<OpenAPI> Build(const located& root) {
    OpenAPI doc;
    const Value& v = *root.node;
    if (const Value* version = v.Find("openapi")) doc.Version = plainText(*version);
    if (const Value* paths = v.Find("paths")) {
      if (!paths->is_object()) return shapeError(root, "paths", "a map");
      for (const auto& [tmpl, item] : paths->as_object()) {
        if (tmpl.starts_with("x-")) continue;
        located at{root.file, root.pointer + "/paths/" + escapeToken(tmpl), &item};
        ASSIGN_OR_RETURN(doc.Paths[tmpl], pathItem(at));
      }
    }
    if (const Value* components = v.Find("components"); components != nullptr) {
      if (const Value* schemas = components->Find("schemas");
          schemas != nullptr && schemas->is_object()) {
        for (const auto& [name, s] : schemas->as_object()) {
          located at{root.file, root.pointer + "/components/schemas/" + escapeToken(name), &s};
          ASSIGN_OR_RETURN(doc.Schemas[name], schemas_.get(at));
        }
      }
    }
    // Until this call the schema pointers collected above may lead to nodes that are not filled
    // yet, so it has to follow the last get() and come before the model is handed out.
    TRY(schemas_.finish());
    return doc;
  }

 private:
  base::Result<PathItem> pathItem(located at) {
    // From here `at` names the place where the chain of references ended, so errors and the
    // children's relative references use that file and not the one that held the reference.
    ASSIGN_OR_RETURN(at, schemas_.deref(at));
    PathItem item;
    if (!at.node->is_object())
      return base::Errorf("%s#%s: a path item must be a map", at.file, at.pointer);
    for (std::string_view m : kMethods) {
      if (const Value* op = at.node->Find(m)) {
        // Methods are stored in upper case, the form FindOperation looks up: "get" in the document
        // becomes "GET".
        ASSIGN_OR_RETURN(item.operations[base::ToUpper(m)],
                         operation(at.child(std::string(m), op)));
      }
    }
    if (const Value* more = at.node->Find("additionalOperations");
        more != nullptr && more->is_object()) {
      located ops = at.child("additionalOperations", more);
      for (const auto& [m, op] : more->as_object()) {
        ASSIGN_OR_RETURN(item.operations[base::ToUpper(m)], operation(ops.child(m, &op)));
      }
    }
    return item;
  }

  base::Result<PathOperation> operation(located at) {
    ASSIGN_OR_RETURN(at, schemas_.deref(at));
    if (!at.node->is_object())
      return base::Errorf("%s#%s: an operation must be a map", at.file, at.pointer);
    PathOperation op;
    // Without a body the pointer stays null, which RequestSchema reports as "no body"; an empty
    // body object would instead read as a declared one.
    if (const Value* body = at.node->Find("requestBody")) {
      ASSIGN_OR_RETURN(located b, schemas_.deref(at.child("requestBody", body)));
      if (!b.node->is_object()) return shapeError(at, "requestBody", "a map");
      auto rb = std::make_shared<RequestBody>();
      // A `required` that is not a boolean leaves the default of RequestBody in place and is not
      // an error.
      if (const Value* req = b.node->Find("required"); req != nullptr && req->is_bool()) {
        rb->required = req->as_bool();
      }
      ASSIGN_OR_RETURN(rb->content, content(b));
      op.requestBody = std::move(rb);
    }
    if (const Value* responses = at.node->Find("responses")) {
      if (!responses->is_object()) return shapeError(at, "responses", "a map");
      located rs = at.child("responses", responses);
      for (const auto& [status, resp] : responses->as_object()) {
        if (status.starts_with("x-")) continue;
        // The response is dereferenced for its content, but it is stored under the status the
        // operation wrote, such as "404" or "default".
        ASSIGN_OR_RETURN(located r, schemas_.deref(rs.child(status, &resp)));
        if (!r.node->is_object()) return shapeError(rs, status, "a map");
        ASSIGN_OR_RETURN(op.responses[status].content, content(r));
      }
    }
    return op;
  }

  base::Result<Content> content(const located& at) {
    Content c;
    const Value* types = at.node->Find("content");
    if (types == nullptr) return c;
    if (!types->is_object()) return shapeError(at, "content", "a map");
    located ts = at.child("content", types);
    for (const auto& [mime, mt] : types->as_object()) {
      // The entry is made before the schema is looked for, so a media type without a schema is
      // still found by Content::Get.
      MediaType& out = c.types[mime];
      if (!mt.is_object()) return shapeError(ts, mime, "a map");
      if (const Value* schema = mt.Find("schema")) {
        // The pointer is built from the media type's own place, so that references in its schema
        // resolve against the file holding this content.
        ASSIGN_OR_RETURN(out.schema, schemas_.get(ts.child(mime, &mt).child("schema", schema)));
      }
    }
    return c;
  }

  // Gives messages such as "openapi.yaml#: paths must be a map"; the part after "#" is the pointer
  // of the containing value, empty for the root.
  base::Error shapeError(const located& at, std::string_view key, std::string_view want) {
    return base::Errorf("%s#%s: %s must be %s", at.file, at.pointer, key, want);
  }

  documents& docs_;
  schemaBuilder schemas_;
};

// A reference to a JSON Pointer of the same document. The pointer stands in a URI fragment,
// whose percent escapes a reader decodes first, so a "%" of a key must be escaped itself.
std::string localRef(const std::string& pointer) {
  // The whole document has an empty pointer, and "#" alone is the reference to it. Otherwise a key
  // "a%b" comes out as "a%25b".
  if (pointer.empty()) return "#";
  base::Url url;
  url.fragment = pointer;
  return url.String();
}

// Moves every part of other files into the root document's components and points the
// references there, for tools that read one file.
class internalizer {
 public:
  // Output beyond this many values is refused: references that fan out would otherwise
  // write the same parts again and again.
  static constexpr size_t kMaxValues = 2'000'000;

  explicit internalizer(documents& docs, std::string root) : docs_(docs), root_(std::move(root)) {}

  // Works on a copy of the root, because the loaded documents must stay unchanged: later
  // references still look up and copy their targets from them.
  base::Result<Value> Run(const Value& root_doc) {
    Value out = root_doc;
    if (out.is_object()) {
      if (const Value* comps = out.Find("components"); comps != nullptr && comps->is_object()) {
        for (const auto& [section, entries] : comps->as_object()) {
          if (!entries.is_object()) continue;
          // Names the root already uses are reserved before the first part is moved, so a moved
          // part cannot overwrite a component of the root.
          for (const auto& [name, v] : entries.as_object()) taken_[section].insert(name);
        }
      }
    }
    TRY(walk(Kind::kDocument, out, root_, 0));
    while (!work_.empty()) {
      // The job is copied out before the pop, since walking it may append new jobs to the same
      // vector.
      auto [kind, file, node] = work_.back();
      work_.pop_back();
      TRY(walk(kind, *node, file, 0));
    }
    // The moved parts join the output once the work list is empty. Doing it sooner would move
    // values away while queued jobs still point at them.
    if (!moved_.empty()) {
      Value& comps = out["components"];
      if (!comps.is_object()) comps = Value::EmptyObject();
      for (auto& [section, entries] : moved_) {
        Value& dst = comps[section];
        if (!dst.is_object()) dst = Value::EmptyObject();
        for (auto& [name, v] : entries) dst[name] = std::move(v);
      }
    }
    return out;
  }

 private:
  base::Result<void> walk(Kind kind, Value& node, const std::string& file, int inlined) {
    if (const std::string* ref = refOf(node)) return rewrite(kind, node, file, *ref, inlined);
    base::Result<void> status;
    eachChild(kind, node, [&](Kind k, Value& c, const std::string&) {
      // eachChild cannot be stopped midway, so after the first failure the remaining children are
      // skipped here and that first error is returned.
      if (status.ok()) status = walk(k, c, file, inlined);
    });
    return status;
  }

  base::Result<void> rewrite(Kind kind, Value& node, const std::string& file,
                             const std::string& ref, int inlined) {
    // A "#..." reference in the root is already right. The same text in another file names a place
    // in that file, so it goes on to be resolved.
    if (ref.starts_with("#") && file == root_) return base::Ok();
    ASSIGN_OR_RETURN(located target, docs_.resolve(ref, located{file, "", &node}));
    // Another file may point back into the root; "openapi.yaml#/components/schemas/Pet" then
    // becomes "#/components/schemas/Pet", with nothing copied.
    if (target.file == root_) {
      node["$ref"] = Value(localRef(target.pointer));
      return base::Ok();
    }
    std::string_view section = sectionOf(kind);
    if (section.empty()) {
      // Path items are written in where they are used.
      if (inlined >= 32) return base::Errorf("%s: $ref %s nests too deep", file, ref);
      // Counting comes before copying, so a part that breaks the limit is refused before the copy
      // is made.
      TRY(count(*target.node));
      Value copy = *target.node;
      // The copy's relative references are meant from target.file, so they are rewritten before it
      // takes the node's place. The raised depth ends cycles such as a path item whose callback
      // names the same path item: the limit of 32 levels turns them into an error.
      TRY(walk(kind, copy, target.file, inlined + 1));
      // The whole node is replaced, so members beside the "$ref" go with it. For parts moved to
      // components, only the "$ref" text changes and its neighbours stay.
      node = std::move(copy);
      return base::Ok();
    }
    // The section belongs to the key: a value used both as a schema and as a response needs an
    // entry in each section.
    auto key = std::make_pair(std::string(section), target.node);
    auto it = names_.find(key);
    if (it == names_.end()) {
      std::string name = freeName(std::string(section), target);
      // The name is recorded before the part's own references are walked. A schema that refers to
      // itself therefore finds its name and gets a reference, not another copy.
      it = names_.emplace(key, name).first;
      TRY(count(*target.node));
      Value& slot = moved_[std::string(section)][name];
      slot = *target.node;
      // Queued and not walked at once, so a long chain of references between moved parts does not
      // deepen the recursion.
      work_.push_back({kind, target.file, &slot});
    }
    // No escaping is needed, since freeName leaves just letters, digits, ".", "-" and "_" in the
    // name.
    node["$ref"] = Value("#/components/" + std::string(section) + "/" + it->second);
    return base::Ok();
  }

  // Takes the name from the last pointer token, or from the file when the reference names a whole
  // file: "models/pet.yaml" gives "pet", and "/components/schemas/Order~1Line" gives "Order_Line".
  std::string freeName(const std::string& section, const located& target) {
    std::string base;
    std::vector<std::string> tokens = base::Split(target.pointer, "/");
    if (target.pointer.empty()) {
      base = base::BaseName(target.file);
      // A dot in first place is not taken as the start of an extension, as cutting there would
      // leave an empty name.
      if (size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
    } else {
      base = unescapeToken(tokens.back());
    }
    // OpenAPI allows just these characters in component names; each other byte becomes "_", so
    // different keys can end up with the same base.
    for (char& c : base) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
      if (!ok) c = '_';
    }
    if (base.empty()) base = "part";
    std::string name = base;
    // The insert both tests and reserves the name. With "Pet" taken the loop tries "Pet_2", then
    // "Pet_3", until one is new in this section.
    for (int n = 2; !taken_[section].insert(name).second; ++n) {
      name = base + "_" + std::to_string(n);
    }
    return name;
  }

  // The total runs over the whole output, so many small copies reach the limit just as one large
  // copy does. The root's own values are not counted.
  base::Result<void> count(const Value& v) {
    if (!written_.addAll(v)) {
      return base::Errorf("the document is too large once its references are written in");
    }
    return base::Ok();
  }

  // `file` is where the part was copied from, which its relative references still depend on;
  // `node` is the copy inside moved_.
  struct job {
    Kind kind;
    std::string file;
    Value* node;
  };

  documents& docs_;
  std::string root_;
  // Keyed by the address of the source value, which stays put because `documents` owns each
  // document through a pointer.
  std::map<std::pair<std::string, const Value*>, std::string> names_;
  std::map<std::string, std::set<std::string>> taken_;
  // std::map keeps the addresses of its values, which the work list points at.
  std::map<std::string, std::map<std::string, Value>> moved_;
  std::vector<job> work_;
  documentSize written_{kMaxValues};
};

// Keeps the documents beside the model so that openAPIText can look up reference targets without
// reading the files again.
struct loaded {
  OpenAPI doc;
  std::unique_ptr<documents> docs;
};

base::Result<loaded> openAPIWithDocuments(reader& r) {
  auto docs = std::make_unique<documents>(r);
  std::string name = r.source().name;
  ASSIGN_OR_RETURN(const Value* root, docs->doc(name));
  if (!root->is_object()) return base::Errorf("%s: not an OpenAPI document", name);
  located at{name, "", root};
  // Runs before the model is built, so a broken reference in a part the model leaves out, such as
  // a header, still fails the load.
  TRY(checkReferences(*docs, at));
  auto arena = std::make_shared<SchemaArena>();
  modelBuilder builder(*docs, *arena);
  ASSIGN_OR_RETURN(OpenAPI doc, builder.Build(at));
  // The schemas in the model are plain pointers into the arena; sharing its ownership with the
  // model keeps them valid after this function returns.
  doc.arena = std::move(arena);
  return loaded{std::move(doc), std::move(docs)};
}

base::Result<OpenAPI> openAPI(reader& r) {
  ASSIGN_OR_RETURN(loaded l, openAPIWithDocuments(r));
  return std::move(l.doc);
}

base::Result<std::string> openAPIText(reader& r) {
  ASSIGN_OR_RETURN(loaded l, openAPIWithDocuments(r));
  // With a single file there is nothing to move, so the internalizer is skipped. With more files
  // the result is JSON, even when the root was written in YAML.
  if (r.files().size() == 1) {
    reader again(r.source());
    return again.main();
  }
  std::string name = r.source().name;
  ASSIGN_OR_RETURN(const Value* root, l.docs->doc(name));
  internalizer in(*l.docs, name);
  ASSIGN_OR_RETURN(Value out, in.Run(*root));
  return json::Write(out);
}

// Segments of a path: leading and trailing slashes removed, then split at each slash.
std::vector<std::string> split(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/pets/7/" and "pets/7" both give "pets" and "7", so outer slashes make no difference when
  // FindOperation compares segment counts.
  return base::Split(path, "/");
}

}  // namespace

const MediaType* Content::Get(std::string_view mime) const {
  auto find = [this](std::string_view name) -> const MediaType* {
    auto it = types.find(std::string(name));
    return it == types.end() ? nullptr : &it->second;
  };
  if (const MediaType* m = find(mime)) return m;
  std::string bare(base::TrimSpace(mime.substr(0, mime.find(';'))));
  if (const MediaType* m = find(bare)) return m;
  if (size_t slash = bare.find('/'); slash != std::string::npos) {
    if (const MediaType* m = find(bare.substr(0, slash) + "/*")) return m;
  }
  return find("*/*");
}

std::vector<std::string> Operation::Statuses() const {
  std::vector<std::string> out;
  if (Op != nullptr) out = base::SortedKeys(Op->responses);
  return out;
}

// The parts are the JSON schema, whether a body is declared, and whether it is required. A null
// schema with a true second part means a body for which no JSON schema was found.
std::tuple<const Schema*, bool, bool> Operation::RequestSchema() const {
  if (Op == nullptr || Op->requestBody == nullptr) return {nullptr, false, false};
  return {jsonSchema(Op->requestBody->content), true, Op->requestBody->required};
}

std::pair<const Schema*, bool> Operation::ResponseSchema(int status) const {
  if (Op == nullptr) return {nullptr, false};
  auto it = Op->responses.find(std::to_string(status));
  // The exact status wins over "default". The second part of the answer tells a response without a
  // JSON schema (true) from a status the operation does not describe (false).
  if (it == Op->responses.end()) it = Op->responses.find("default");
  if (it == Op->responses.end()) return {nullptr, false};
  return {jsonSchema(it->second.content), true};
}

const Schema* jsonSchema(const Content& content) {
  if (const MediaType* m = content.Get("application/json"); m != nullptr && m->schema != nullptr) {
    return m->schema;
  }
  for (const auto& [name, m] : content.types) {
    if (name.find("json") != std::string::npos && m.schema != nullptr) return m.schema;
  }
  return nullptr;
}

base::Result<std::shared_ptr<const OpenAPI>> LoadOpenAPI(const Source& source) {
  return load<OpenAPI>(source, "OpenAPI", openAPI);
}

base::Result<std::string> OpenAPIText(const Source& source) {
  ASSIGN_OR_RETURN(auto text, load<std::string>(source, "OpenAPI text of", openAPIText));
  return *text;
}

std::vector<std::string> Operations(const OpenAPI& doc) {
  std::vector<std::string> out;
  for (const auto& [tmpl, item] : doc.Paths) {
    // Gives texts such as "GET /pets/{id}". The method holds no space in the usual case, and
    // sorting the whole text groups the list by method.
    for (const auto& [method, op] : item.operations) out.push_back(method + " " + tmpl);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<Operation> FindOperation(const OpenAPI& doc, std::string_view method,
                                      std::string_view path) {
  // A query or fragment is cut off first, so "/pets?limit=5" is matched as "/pets".
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string> segments = split(path);
  const std::string* best = nullptr;
  const PathItem* best_item = nullptr;
  // Starts below zero so that a template made of parameters alone, which scores 0, can still be
  // chosen.
  int best_score = -1;
  for (const auto& [tmpl, item] : doc.Paths) {
    std::vector<std::string> parts = split(tmpl);
    if (parts.size() != segments.size()) continue;
    int score = 0;
    bool match = true;
    for (size_t i = 0; i < parts.size() && match; ++i) {
      const std::string& p = parts[i];
      // A parameter segment matches without scoring. For "/pets/mine", the template "/pets/{id}"
      // scores 1 and "/pets/mine" scores 2, so the literal one wins. A segment such as "{id}.json"
      // is not a parameter here and is compared as text.
      if (p.size() >= 2 && p.front() == '{' && p.back() == '}') continue;
      if (p == segments[i]) {
        ++score;
      } else {
        match = false;
      }
    }
    // On equal scores the template met first in doc.Paths stays.
    if (match && score > best_score) {
      best = &tmpl;
      best_item = &item;
      best_score = score;
    }
  }
  if (best == nullptr) {
    return base::Errorf("no path matches %s (available: %s)", path,
                        base::Join(Operations(doc), ", "));
  }
  // The method is looked up after the path is settled: if the best template lacks it, that is an
  // error, and a lower-scoring template is not tried.
  auto it = best_item->operations.find(base::ToUpper(method));
  if (it == best_item->operations.end()) {
    return base::Errorf("%s has no %s operation (available: %s)", *best, method,
                        base::Join(Operations(doc), ", "));
  }
  // Op points into `doc`, so the answer must not outlive the model.
  return Operation{*best, &it->second};
}

base::Result<const Schema*> ReadSchema(std::string_view json_text, SchemaArena& arena) {
  ASSIGN_OR_RETURN(Value v, json::Parse(json_text));
  return SchemaFromValue(v, arena);
}

base::Result<const Schema*> SchemaFromValue(const json::Value& value, SchemaArena& arena) {
  // There is no reader here, so a reference naming a file or URL is refused. Every location has an
  // empty file name, and "#/$defs/a" is looked up in `value` as "/$defs/a".
  auto resolve = [&value](const std::string& ref, const located& from) -> base::Result<located> {
    if (!ref.starts_with("#")) {
      return base::Errorf("$ref %s: only references inside the schema are supported", ref);
    }
    std::string pointer = fragmentPointer(ref.substr(1));
    const Value* node = lookupPointer(value, pointer);
    if (node == nullptr) return base::Errorf("$ref %s not found", ref);
    return located{"", pointer, node};
  };
  schemaBuilder builder(arena, resolve);
  ASSIGN_OR_RETURN(Schema * s, builder.get(located{"", "", &value}));
  // Has to run before returning: the builder's pending work points into `value`, which for
  // ReadSchema is a local that ends with the call.
  TRY(builder.finish());
  return s;
}

}  // namespace morlisk::contract
