/*
 * Loads an AsyncAPI document and reduces it to payload schemas by channel. LoadAsyncAPI passes
 * asyncAPI to the shared loader; asyncAPI first has refResolver write out every reference, so the
 * later steps meet no "$ref" to follow. It then walks the channels in the layout of version 2 or 3
 * and hands each message to payloads, which picks a schema reader by format. The schemas live in
 * an arena that the result keeps alive.
 */
#include "contract/asyncapi.h"

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "contract/avro.h"
#include "contract/document.h"
#include "contract/openapi.h"

namespace morlisk::contract {

namespace {

using json::Value;

// Counts references followed one after another, not levels of nesting: a chain of 32 resolves and
// the 33rd fails.
constexpr int kMaxRefDepth = 32;

// Resolves every "$ref" of an AsyncAPI document by writing the value it names in its place,
// following references only into files of the service folder.
class refResolver {
 public:
  explicit refResolver(reader& r) : reader_(r) {}

  // Each file is parsed once. Entries are never removed, so the returned pointer holds as long as
  // the resolver does.
  base::Result<const Value*> doc(const std::string& path) {
    auto it = docs_.find(path);
    if (it != docs_.end()) return it->second.get();
    ASSIGN_OR_RETURN(std::string text, reader_.relative(path));
    ASSIGN_OR_RETURN(Value v, parseDocument(text, path, /*plain_keys=*/true));
    if (!v.is_object()) return base::Errorf("%s: not a document", path);
    auto owned = std::make_unique<Value>(std::move(v));
    const Value* out = owned.get();
    docs_.emplace(path, std::move(owned));
    return out;
  }

  // Returns a resolved copy and leaves the parsed document as it is. `file` is the document that
  // `v` came from, against which relative references are read. Arrays and objects pass `depth` on
  // unchanged; only follow raises it.
  base::Result<Value> inline_(const Value& v, const std::string& file, int depth) {
    if (depth > kMaxRefDepth) return base::Errorf("$ref nesting too deep (cycle?)");
    // References that fan out would otherwise write the same parts without end.
    if (!size_.add(v)) {
      return base::Errorf("the document grows too large once its references are resolved");
    }
    if (v.is_array()) {
      json::Array out;
      out.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) {
        ASSIGN_OR_RETURN(Value x, inline_(e, file, depth));
        out.push_back(std::move(x));
      }
      return Value(std::move(out));
    }
    if (!v.is_object()) return v;
    // The whole object gives way to the value it names, so keys beside "$ref" are dropped.
    if (const std::string* ref = refOf(v)) return follow(*ref, file, depth);
    json::Object out;
    for (const auto& [k, e] : v.as_object()) {
      ASSIGN_OR_RETURN(Value x, inline_(e, file, depth));
      out.emplace(k, std::move(x));
    }
    return Value(std::move(out));
  }

 private:
  // In events/api.yaml, 'common.yaml#/components/messages/Created' splits into the file
  // common.yaml and the pointer /components/messages/Created, and the target becomes
  // events/common.yaml.
  base::Result<Value> follow(const std::string& ref, const std::string& file, int depth) {
    size_t hash = ref.find('#');
    std::string file_part = ref.substr(0, hash);
    std::string pointer = hash == std::string::npos ? "" : ref.substr(hash + 1);
    if (file_part.find("://") != std::string::npos) {
      return base::Errorf("$ref to %s: only files are supported", ref);
    }
    // A reference that begins with '#' means the file it is written in, which may not be the root
    // document.
    std::string target =
        file_part.empty() ? file : base::CleanPath(base::JoinPath(base::DirName(file), file_part));
    auto d = doc(target);
    if (!d.ok()) return base::Errorf("$ref %s: %w", ref, d.error());
    const Value* found = lookup(**d, pointer);
    if (found == nullptr) return base::Errorf("$ref %s not found", ref);
    // The value found may hold references of its own, and these are relative to `target`. A cycle
    // ends here too, through the growing depth.
    return inline_(*found, target, depth + 1);
  }

  // A JSON Pointer through maps only.
  static const Value* lookup(const Value& doc, std::string_view pointer) {
    if (pointer.empty()) return &doc;
    if (pointer.front() == '/') pointer.remove_prefix(1);
    const Value* cur = &doc;
    // Splitting comes before unescaping, so in "/schemas/a~1b" the last token is the single key
    // "a/b". An array has no keys to search, so "#/l/0" is not found.
    for (const std::string& raw : base::Split(pointer, "/")) {
      std::string token = unescapeToken(raw);
      cur = cur->is_object() ? cur->Find(token) : nullptr;
      if (cur == nullptr) return nullptr;
    }
    return cur;
  }

  reader& reader_;
  std::map<std::string, std::unique_ptr<Value>> docs_;
  documentSize size_;
};

enum class Format { kJsonSchema, kAvro, kOther };

Format formatOf(std::string_view schema_format) {
  // Parameters after ';' do not count: "application/schema+json;version=draft-07" is compared as
  // "application/schema+json".
  std::string f = base::ToLower(base::TrimSpace(schema_format.substr(0, schema_format.find(';'))));
  if (f.empty()) return Format::kJsonSchema;
  for (std::string_view prefix :
       {"application/vnd.aai.asyncapi", "application/schema", "application/vnd.oai.openapi"}) {
    // The whole name has to match, alone or with one of the two suffixes; a longer name that
    // merely starts the same is another format.
    if (f == prefix || f == std::string(prefix) + "+json" || f == std::string(prefix) + "+yaml") {
      return Format::kJsonSchema;
    }
  }
  if (f == "application/vnd.apache.avro" || f == "application/vnd.apache.avro+json" ||
      f == "application/vnd.apache.avro+yaml") {
    return Format::kAvro;
  }
  return Format::kOther;
}

class payloads {
 public:
  explicit payloads(AsyncAPI& out, SchemaArena& arena) : out_(out), arena_(arena) {}

  // The lookup creates an empty list, so a channel without messages still appears among the
  // topics.
  void declare(const std::string& channel) { out_.Payloads[channel]; }

  // The payloads of a message; `schemaFormat` of a 2.x message says how its payload is written.
  base::Result<void> addMessage(const std::string& channel, const Value* message) {
    if (message == nullptr || !message->is_object()) return base::Ok();
    if (const Value* alternatives = message->Find("oneOf");
        alternatives != nullptr && alternatives->is_array()) {
      // Each alternative brings its own payload and format; those of the message around them are
      // not used. Alternatives without a payload add nothing.
      for (const Value& m : alternatives->as_array()) {
        if (m.is_object()) TRY(addOne(channel, m.Find("payload"), formatText(m)));
      }
      return base::Ok();
    }
    return addOne(channel, message->Find("payload"), formatText(*message));
  }

 private:
  static std::string formatText(const Value& v) {
    const Value* f = v.Find("schemaFormat");
    return f != nullptr && f->is_string() ? f->as_string() : "";
  }

  base::Result<void> addOne(const std::string& channel, const Value* payload, std::string format) {
    if (payload == nullptr || !payload->is_object()) return base::Ok();
    const Value* schema = payload;
    // A payload that names its own format overrides the one of the message, and its inner `schema`
    // object is what gets read. When `schema` is no object, such as protobuf text, the payload
    // object itself stands in.
    if (payload->Find("schemaFormat") != nullptr) {
      format = formatText(*payload);
      if (const Value* inner = payload->Find("schema"); inner != nullptr && inner->is_object()) {
        schema = inner;
      }
    }
    // A fresh schema accepts anything, which is the result for formats that are not read.
    base::Result<const Schema*> s = arena_.New();
    switch (formatOf(format)) {
      case Format::kJsonSchema:
        s = SchemaFromValue(*schema, arena_);
        break;
      case Format::kAvro:
        s = SchemaFromAvro(*schema, arena_);
        break;
      case Format::kOther:
        // A format we cannot read (protobuf, RAML): the payload accepts anything rather than
        // every message being reported as wrong.
        break;
    }
    if (!s.ok()) return base::Errorf("payload of %s: %v", channel, s.error());
    out_.Payloads[channel].push_back(*s);
    return base::Ok();
  }

  AsyncAPI& out_;
  SchemaArena& arena_;
};

base::Result<AsyncAPI> asyncAPI(reader& r) {
  refResolver res(r);
  const std::string& name = r.source().name;
  ASSIGN_OR_RETURN(const Value* root, res.doc(name));
  // Everything is resolved before the version is looked at, so a broken reference fails the load
  // even in a part that no channel uses.
  ASSIGN_OR_RETURN(Value doc, res.inline_(*root, name, 0));

  AsyncAPI out;
  auto arena = std::make_shared<SchemaArena>();
  const Value* version = doc.Find("asyncapi");
  // A missing version reads "<nil>". An unquoted 3.0 is a number whose plain text is "3", which
  // lacks the dot tested below and is refused.
  out.Version = version == nullptr ? "<nil>" : plainText(*version);
  const Value* channels = doc.Find("channels");
  // Gives `all` something to refer to when there are no channels; such a document loads with no
  // topics.
  static const json::Object kNone;
  const json::Object& all =
      channels != nullptr && channels->is_object() ? channels->as_object() : kNone;
  payloads add(out, *arena);
  if (out.Version.starts_with("2.")) {
    for (const auto& [key, ch] : all) {
      add.declare(key);
      // This fixed order decides the order of the payload list, whatever the order in the
      // document.
      for (const char* op : {"publish", "subscribe"}) {
        const Value* o = ch.Find(op);
        if (o != nullptr && o->is_object()) TRY(add.addMessage(key, o->Find("message")));
      }
    }
  } else if (out.Version.starts_with("3.")) {
    for (const auto& [key, ch] : all) {
      const Value* address = ch.Find("address");
      // A missing, null or empty address falls back to the channel's key. Channels with the same
      // address share one list.
      std::string channel =
          address != nullptr && address->is_string() && !address->as_string().empty()
              ? address->as_string()
              : key;
      add.declare(channel);
      const Value* messages = ch.Find("messages");
      if (messages == nullptr || !messages->is_object()) continue;
      for (const auto& [id, m] : messages->as_object()) TRY(add.addMessage(channel, &m));
    }
  } else {
    return base::Errorf("unsupported version '%s' (2.x or 3.x)", out.Version);
  }
  // Payloads holds plain pointers into the arena, so the result has to share its ownership.
  out.arena = std::move(arena);
  return out;
}

}  // namespace

std::vector<std::string> AsyncAPI::Topics() const { return base::SortedKeys(Payloads); }

base::Result<std::shared_ptr<const AsyncAPI>> LoadAsyncAPI(const Source& source) {
  return load<AsyncAPI>(source, "AsyncAPI", asyncAPI);
}

}  // namespace morlisk::contract
