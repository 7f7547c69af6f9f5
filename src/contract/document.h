// Reading contract documents for the package's loaders: YAML or JSON text into values with a
// bound on their size, JSON Pointers, the OpenAPI way of resolving references through the
// reader, and the building of contract schemas from schema objects.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "contract/schema.h"
#include "contract/source.h"
#include "json/value.h"

namespace morlisk::contract {

// Values one contract file may expand to; YAML aliases can otherwise make a small file grow
// without bound.
inline constexpr size_t kMaxDocumentValues = 1'000'000;
// Bytes of texts (values and member names) that the references of one contract may write out.
inline constexpr size_t kMaxDocumentBytes = 64 << 20;

// The size of what a loader writes out of a document's references, in values and in bytes of
// text: a long text that many references name is written once per reference.
class documentSize {
 public:
  explicit documentSize(size_t max_values = kMaxDocumentValues) : max_values_(max_values) {}
  // Counts `v` itself (one value, its text or its member names), not what it holds; false
  // once past a limit.
  bool add(const json::Value& v);
  // Counts `v` with everything it holds.
  bool addAll(const json::Value& v);

 private:
  size_t max_values_;
  size_t values_ = 0;
  size_t bytes_ = 0;
};

// A value inside a document: the file (forward slashes, relative to the service folder), its
// JSON Pointer there, and the value itself.
struct located {
  std::string file;
  std::string pointer;
  const json::Value* node = nullptr;

  located child(const std::string& key, const json::Value* v) const;
};

// A JSON Pointer token with "~" and "/" escaped, and back.
std::string escapeToken(std::string_view token);
std::string unescapeToken(std::string_view token);
// The JSON Pointer of a reference's fragment (the part after "#"), percent escapes decoded.
std::string fragmentPointer(std::string_view fragment);
// The value at a JSON Pointer; list elements are reached by their index. nullptr when there
// is none.
const json::Value* lookupPointer(const json::Value& doc, std::string_view pointer);
// The text of a map's "$ref" member, when it is a text.
const std::string* refOf(const json::Value& v);
// Whether a reference names a scheme ("https:", "urn:") or a host ("//host").
bool isRemote(std::string_view location);
// A value in its plain text form: a text as it is, a number in its shortest form, "<nil>" for
// null, and JSON for lists and maps.
std::string plainText(const json::Value& v);

// A YAML or JSON text as a value, map keys as texts. With `plain_keys`, a YAML key written as
// a number, a boolean or null takes its plainText (`3.0:` reads "3"); otherwise keys stay as
// written. Errors read "%s: %v" with `path`.
base::Result<json::Value> parseDocument(std::string_view text, const std::string& path,
                                        bool plain_keys = false);

// The documents of one OpenAPI load, each read once through the reader.
class documents {
 public:
  explicit documents(reader& r) : reader_(r) {}

  // The document at a forward-slash path relative to the service folder.
  base::Result<const json::Value*> doc(const std::string& path);
  // The value that `ref` names, seen from `from`: a file part relative to the folder of
  // from.file (a leading "/" starts at the service folder) and a JSON Pointer fragment.
  base::Result<located> resolve(const std::string& ref, const located& from);

 private:
  reader& reader_;
  std::map<std::string, std::unique_ptr<json::Value>> docs_;
};

using resolveFn = std::function<base::Result<located>(const std::string& ref, const located& from)>;

// Builds contract schemas from schema objects. Every schema object becomes one node, however
// many references lead to it, so cycles and references that fan out stay one graph of the
// document's own size; nodes are filled from a work list, never by recursion.
class schemaBuilder {
 public:
  schemaBuilder(SchemaArena& arena, resolveFn resolve)
      : arena_(arena), resolve_(std::move(resolve)) {}

  // The node of the schema at `at`, references followed; it is filled by finish().
  base::Result<Schema*> get(const located& at);
  // Follows a chain of references to the value it ends at.
  base::Result<located> deref(located at);
  // Fills every node handed out so far, and those they lead to.
  base::Result<void> finish();

 private:
  base::Result<void> fill(Schema& s, const located& at);

  SchemaArena& arena_;
  resolveFn resolve_;
  std::unordered_map<const json::Value*, Schema*> memo_;
  // Per reference node, the value its chain of references ends at.
  std::unordered_map<const json::Value*, located> ends_;
  std::vector<std::pair<Schema*, located>> pending_;
  Schema* any_ = nullptr;
};

}  // namespace morlisk::contract
