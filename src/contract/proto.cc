/*
 * Gathers a contract with its imports, compiles it, and turns its messages into schemas or JSON
 * values to and from wire bytes. Gathering runs inside the cached load and yields the files with
 * the contract last; protoMessage relies on that order to tell the contract from its imports
 * before it compiles the text and looks up the message. LoadProto, encoding and decoding start
 * from that lookup, so the gathered text is cached while compilation repeats. Endpoint matching
 * stands apart and reads just the manifest.
 */
#include "contract/proto.h"

#include <google/protobuf/descriptor.h>

#include <map>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "contract/converter.h"

namespace morlisk::contract {

namespace {

namespace pb = google::protobuf;

constexpr std::string_view kStandardPrefix = "google/protobuf/";

// Messages nested deeper than the wire form itself allows accept anything, so that a long chain
// of message types cannot exhaust the stack.
constexpr int kMaxMessageDepth = 100;

// The import search: the path joined to the contract's own folder first, then to each folder
// above it, up to the service folder.
base::Result<std::string> proto(reader& r, const std::string& path) {
  if (!isLocal(path)) return base::Errorf("invalid import %q", path);
  for (const std::string& folder : r.above()) {
    // For "common/money.proto" imported under contracts/orders/api, this tries
    // contracts/orders/api/common/money.proto, then contracts/orders/common/, contracts/common/
    // and common/. The first regular file wins, and a failure to read it ends the search.
    std::string joined = base::CleanPath(base::JoinPath(folder, path));
    if (base::IsRegularFile(r.Resolve(joined))) return r.relative(joined);
  }
  return base::Errorf("import %q is not in the service", path);
}

// Walks the imports depth first. The search starts from the contract's folder whichever file holds
// the import, so one import path means one file and can serve as the key of `states_`.
class protoLoader {
 public:
  explicit protoLoader(reader& r) : reader_(r) {}

  base::Result<std::vector<ProtoFile>> run() {
    ASSIGN_OR_RETURN(std::string content, reader_.main());
    TRY(add(reader_.source().name, std::move(content)));
    // Moves the member out, so a loader is good for a single run.
    return std::move(files_);
  }

 private:
  enum class state { inProgress, done };

  base::Result<void> add(const std::string& name, std::string content) {
    // Must come before the move of `content` into `file` below.
    ASSIGN_OR_RETURN(std::vector<std::string> imports, protomsg::Imports(name, content));
    ProtoFile file{name, std::move(content), {}};
    for (const std::string& path : imports) {
      if (path.starts_with(kStandardPrefix)) continue;
      // Recorded before the state check, so an import that another file already loaded still
      // appears in this file's list.
      file.Imports.push_back(path);
      auto it = states_.find(path);
      if (it == states_.end()) {
        // Set before the recursion: a file further down that imports this path again must find it
        // in progress, or the recursion would not end.
        states_[path] = state::inProgress;
        ASSIGN_OR_RETURN(std::string imported, proto(reader_, path));
        TRY(add(path, std::move(imported)));
        states_[path] = state::done;
      } else if (it->second == state::inProgress) {
        return base::Errorf("%s and %s import each other", name, path);
      }
    }
    // Appending after the imports have been added puts each file behind what it needs: orders
    // importing b and c, with b importing c, gives c, b, orders.
    files_.push_back(std::move(file));
    return base::Ok();
  }

  reader& reader_;
  std::map<std::string, state> states_;
  std::vector<ProtoFile> files_;
};

// Load errors pass through with their "cannot load" text; compile and lookup errors get the
// "Protobuf ... of [...]" prefix here.
base::Result<protomsg::MessageType> protoMessage(const Source& source, std::string_view message) {
  ASSIGN_OR_RETURN(auto files, ProtoFiles(source));
  std::map<std::string, std::string> imports;
  // Leaves out the last file, the contract, which is parsed as the main text. A successful load
  // holds at least that file, so back() is valid.
  for (size_t i = 0; i + 1 < files->size(); ++i) imports[(*files)[i].Name] = (*files)[i].Text;
  auto compiled = protomsg::Parse(files->back().Text, imports);
  base::Result<protomsg::MessageType> found =
      compiled.ok() ? protomsg::Message(*compiled, message)
                    : base::Result<protomsg::MessageType>(compiled.error());
  if (!found.ok()) {
    return base::Errorf("Protobuf %s of [%s]: %v", source, source.svc->Name, found.error().Text());
  }
  return found;
}

class protoConverter : treeConverter {
 public:
  explicit protoConverter(SchemaArena& arena) : treeConverter(arena) {}

  const Schema* convert(const pb::Descriptor* message) { return finish(fromMessage(message, 0)); }

 private:
  const Schema* fromMessage(const pb::Descriptor* message, int depth) {
    // The root has depth 0 and each step into a field's message adds one, so depth 100 is still
    // converted and depth 101 becomes an empty schema.
    if (depth > kMaxMessageDepth) return arena_.New();
    // A wrapper stands for its bare value: Int32Value becomes "integer", not an object with a
    // `value` member.
    if (const pb::FieldDescriptor* value = protomsg::Wrapped(message)) return single(value, depth);
    if (protomsg::WellKnown(message)) {
      const std::string& name = message->name();
      if (name == "Value") return arena_.New();
      if (name == "Duration" || name == "FieldMask" || name == "Timestamp") return typed("string");
      if (name == "ListValue") return typed("array");
      return typed("object");
    }
    if (auto it = messages_.find(message->full_name()); it != messages_.end()) return it->second;
    Schema* s = typed("object");
    // Registered before its fields are converted, so a message that contains itself finds this
    // node instead of recursing without end.
    messages_[message->full_name()] = s;
    for (int i = 0; i < message->field_count(); ++i) {
      const pb::FieldDescriptor* field = message->field(i);
      const Schema* property;
      // Must be tested before is_repeated(): protobuf represents a map as a repeated entry
      // message, which would otherwise become an array.
      if (field->is_map()) {
        Schema* map = typed("object");
        map->additionalProperties.schema = single(field->message_type()->map_value(), depth);
        property = map;
      } else if (field->is_repeated()) {
        Schema* list = typed("array");
        list->items = single(field, depth);
        property = list;
      } else if (field->has_presence()) {
        property = nullable(single(field, depth));
      } else {
        property = single(field, depth);
      }
      s->properties[field->json_name()] = property;
    }
    return s;
  }

  const Schema* single(const pb::FieldDescriptor* field, int depth) {
    switch (field->type()) {
      case pb::FieldDescriptor::TYPE_DOUBLE:
      case pb::FieldDescriptor::TYPE_FLOAT:
        return typed("number");
      case pb::FieldDescriptor::TYPE_BOOL:
        return typed("boolean");
      case pb::FieldDescriptor::TYPE_STRING:
      case pb::FieldDescriptor::TYPE_BYTES:
        return typed("string");
      case pb::FieldDescriptor::TYPE_MESSAGE:
      case pb::FieldDescriptor::TYPE_GROUP:
        return fromMessage(field->message_type(), depth + 1);
      case pb::FieldDescriptor::TYPE_ENUM: {
        const pb::EnumDescriptor* e = field->enum_type();
        if (e->full_name() == "google.protobuf.NullValue") return typed("null");
        Schema* s = typed("string");
        // Only value names are listed, so a payload giving an enum by number does not match the
        // schema.
        for (int i = 0; i < e->value_count(); ++i)
          s->enum_.push_back(json::Value(e->value(i)->name()));
        return s;
      }
      // What remains are the signed, unsigned and fixed-width integer types of 32 and 64 bits.
      default:
        return typed("integer");
    }
  }

  std::map<std::string, const Schema*> messages_;
};

std::vector<std::string> segments(std::string_view path) { return base::Split(path, "/"); }

}  // namespace

base::Result<std::shared_ptr<const std::vector<ProtoFile>>> ProtoFiles(const Source& source) {
  // The type is spelled out because load() cannot deduce its T from a bare lambda.
  std::function<base::Result<std::vector<ProtoFile>>(reader&)> loader = [](reader& r) {
    return protoLoader(r).run();
  };
  return load(source, "Protobuf", loader);
}

// The result points into `arena` and is valid only as long as the arena lives.
const Schema* fromProto(const protomsg::MessageType& message, SchemaArena& arena) {
  return protoConverter(arena).convert(message.descriptor());
}

base::Result<SchemaPtr> LoadProto(const Source& source, std::string_view message) {
  ASSIGN_OR_RETURN(protomsg::MessageType type, protoMessage(source, message));
  auto arena = std::make_shared<SchemaArena>();
  const Schema* root = fromProto(type, *arena);
  return Share(std::move(arena), root);
}

std::optional<model::ProtoEndpoint> ProtoEndpoint(const model::LoadedService* service,
                                                  std::string_view method, std::string_view path) {
  if (service == nullptr || service->Manifest == nullptr ||
      !service->Manifest->Provides.HTTP.has_value()) {
    return std::nullopt;
  }
  // Without a "?" find() gives npos and the whole path is kept. The leading slash yields an empty
  // first segment: "/orders/42/items" has four, "orders/42/items" three, so the two never match.
  std::vector<std::string> asked = segments(path.substr(0, path.find('?')));
  for (const model::ProtoEndpoint& entry : service->Manifest->Provides.HTTP->Protobuf) {
    std::string_view operation = entry.Operation;
    size_t space = operation.find(' ');
    std::string_view entry_method = operation.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? "" : operation.substr(space + 1);
    if (entry_method != method) continue;
    // Trimming accepts extra spaces in the manifest: "GET  /health " splits into "GET" and "
    // /health ", which becomes "/health".
    std::vector<std::string> pattern = segments(base::TrimSpace(rest));
    if (pattern.size() != asked.size()) continue;
    bool match = true;
    for (size_t i = 0; i < pattern.size() && match; ++i) {
      // A segment counts as a placeholder by its opening brace alone. The emptiness test keeps
      // "/orders//items" from matching "/orders/{id}/items".
      match = pattern[i] == asked[i] || (pattern[i].starts_with("{") && !asked[i].empty());
    }
    if (match) return entry;
  }
  return std::nullopt;
}

base::Result<std::string> ProtoEncode(const Source& source, std::string_view message,
                                      const json::Value& value) {
  ASSIGN_OR_RETURN(protomsg::MessageType type, protoMessage(source, message));
  auto wire = protomsg::EncodeRaw(type, value);
  if (!wire.ok())
    return base::Errorf("it is not a %s of %s: %w", type.Name(), source, wire.error());
  return wire;
}

base::Result<json::Value> ProtoDecode(const Source& source, std::string_view message,
                                      std::string_view data) {
  ASSIGN_OR_RETURN(protomsg::MessageType type, protoMessage(source, message));
  return protomsg::DecodeRaw(type, data);
}

}  // namespace morlisk::contract
