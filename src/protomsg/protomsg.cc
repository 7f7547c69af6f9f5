/*
 * Compiles a proto contract from its text at run time and converts messages of its types between
 * JSON values and wire bytes. Parse builds a Pool in which the descriptor pool asks Sources for
 * each file by name, then adds a type resolver and a message factory on top. Message picks a type
 * out of the compiled file, and EncodeRaw and DecodeRaw work through the Pool which that type
 * refers to. JSON going in takes protobuf's own mapping, while JSON coming out is built by
 * Converter through reflection, with the standard mapping used for well-known types other than
 * wrappers. Parse and build errors meet in one FirstError, so the caller sees the earliest cause.
 */
#include "protomsg/protomsg.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/api.pb.h>
#include <google/protobuf/compiler/parser.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/source_context.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <google/protobuf/wrappers.pb.h>

#include <cmath>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::protomsg {

namespace pb = google::protobuf;

namespace {

// The resolver is created with this prefix and TypeUrl puts it before each name; the two must
// agree or no type resolves.
constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com";
constexpr std::string_view kStandardPrefix = "google/protobuf/";

// The first error of a compile: the parser's syntax errors and the pool's build errors.
struct FirstError {
  // Stays empty until an error is recorded. Later errors are ignored, since they are often
  // consequences of the first.
  std::optional<std::string> text;
  void Set(std::string t) {
    if (!text) text = std::move(t);
  }
};

// The source parser descends once per level of braces without a bound of its own, so deeper
// sources are refused before it sees them. Real contracts stay far below this.
constexpr int kMaxNesting = 100;

// Returns an error text if the brackets nest too deep, or nothing if the source may go on to the
// parser. It is a plain scan with one counter for all four kinds of bracket, and it skips comments
// and string literals so that brackets inside them do not count.
std::optional<std::string> TooDeep(std::string_view name, std::string_view text) {
  int depth = 0;
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      // Newlines inside a block comment still move the line count, so a later error names the
      // right line.
      for (i += 2; i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/'); ++i) {
        if (text[i] == '\n') {
          ++line;
          line_start = i + 1;
        }
      }
      // The loop stops on the star; this steps onto the slash, and the outer loop then moves past
      // it. In an unclosed comment it runs off the end and the scan finishes.
      ++i;
    } else if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i) {
        // The character after a backslash is stepped over, so in "a\"{" the inner quote does not
        // end the literal and the brace is not counted.
        if (text[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[' || c == '<' || c == '(') {
      // The 100th open bracket passes and the 101st is refused. The column is counted in bytes
      // from 1: with line_start 20 and i 24 it is 5.
      if (++depth > kMaxNesting) {
        return base::Format("%s:%d:%d: nested deeper than %d levels", name, line,
                            i - line_start + 1, kMaxNesting);
      }
    } else if (c == '}' || c == ']' || c == '>' || c == ')') {
      --depth;
    }
  }
  return std::nullopt;
}

// Passes errors of the tokenizer and the parser on to the shared FirstError. Both report positions
// from zero, hence the added ones.
class ParseErrors : public pb::io::ErrorCollector {
 public:
  ParseErrors(std::string file, FirstError* first) : file_(std::move(file)), first_(first) {}
  void AddError(int line, pb::io::ColumnNumber column, const std::string& message) override {
    first_->Set(base::Format("%s:%d:%d: %s", file_, line + 1, column + 1, message));
  }
  // Dropped on purpose: Imports treats any recorded text as a failure, so a recorded warning would
  // reject a file that parses.
  void AddWarning(int, pb::io::ColumnNumber, const std::string&) override {}

 private:
  std::string file_;
  // Not owned; it must outlive the collector.
  FirstError* first_;
};

// Serves the contract, its imports and the standard files to the pool. Source locations are
// recorded while parsing so that build errors can name a line and column.
class Sources : public pb::DescriptorDatabase {
 public:
  Sources(std::string text, std::map<std::string, std::string> imports, FirstError* first)
      : text_(std::move(text)), imports_(std::move(imports)), first_(first) {}

  bool FindFileByName(const std::string& name, pb::FileDescriptorProto* out) override {
    // The contract's own name is tested first, so an import stored under the same name cannot take
    // its place.
    if (name == kSchemaFile) return ParseInto(name, text_, out);
    // Supplied imports come before the standard files, so a given copy of a google/protobuf/ file
    // is used instead of the built-in one.
    if (auto it = imports_.find(name); it != imports_.end()) {
      return ParseInto(name, it->second, out);
    }
    if (name.rfind(kStandardPrefix, 0) == 0) {
      // The generated pool holds the files linked into the program; Parse calls LinkStandardFiles
      // first so that they are there.
      const pb::FileDescriptor* standard =
          pb::DescriptorPool::generated_pool()->FindFileByName(name);
      if (standard == nullptr) return false;
      standard->CopyTo(out);
      return true;
    }
    return false;
  }
  // The pool asks this for a symbol it has not loaded. The answer is no, so types come from the
  // contract and the files it imports, directly or indirectly. An Any that names another type
  // therefore cannot be expanded.
  bool FindFileContainingSymbol(const std::string&, pb::FileDescriptorProto*) override {
    return false;
  }
  bool FindFileContainingExtension(const std::string&, int, pb::FileDescriptorProto*) override {
    return false;
  }

  const pb::compiler::SourceLocationTable& locations() const { return locations_; }

 private:
  // Checks size and depth before parsing, and records the reason for either refusal in first_
  // because the pool itself learns nothing but false.
  bool ParseInto(const std::string& name, const std::string& text, pb::FileDescriptorProto* out) {
    // The input stream takes its size as an int, so a larger text would not survive the cast
    // below.
    if (text.size() > static_cast<size_t>(INT32_MAX)) {
      first_->Set(base::Format("%s: the file is too large", name));
      return false;
    }
    if (auto deep = TooDeep(name, text)) {
      first_->Set(*deep);
      return false;
    }
    pb::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
    ParseErrors errors(name, first_);
    pb::io::Tokenizer tokenizer(&input, &errors);
    pb::compiler::Parser parser;
    parser.RecordErrorsTo(&errors);
    // Locations from the contract and its parsed imports gather in one table, which BuildErrors
    // searches later. This has to be set before Parse runs.
    parser.RecordSourceLocationsTo(&locations_);
    if (!parser.Parse(&tokenizer, out)) return false;
    // The parser does not know the file's name. The pool registers the file under this one, and
    // without it the lookup that asked for the file would not find it.
    out->set_name(name);
    return true;
  }

  std::string text_;
  std::map<std::string, std::string> imports_;
  FirstError* first_;
  pb::compiler::SourceLocationTable locations_;
};

// Records the pool's build errors, such as an unresolved type, which come up after parsing has
// succeeded. The pool reports the descriptor proto at fault, and the location table of Sources
// turns it into a line and column.
class BuildErrors : public pb::DescriptorPool::ErrorCollector {
 public:
  explicit BuildErrors(FirstError* first) : first_(first) {}
  void set_sources(const Sources* sources) { sources_ = sources; }
  void AddError(const std::string& file, const std::string&, const pb::Message* descriptor,
                ErrorLocation location, const std::string& message) override {
    int line = -1;
    int column = 0;
    // Line stays negative if the table has no entry, as for a standard file, which is copied and
    // not parsed. The message then carries just the file name.
    if (sources_ != nullptr) sources_->locations().Find(descriptor, location, &line, &column);
    if (line < 0) {
      first_->Set(base::Format("%s: %s", file, message));
    } else {
      first_->Set(base::Format("%s:%d:%d: %s", file, line + 1, column + 1, message));
    }
  }
  void AddWarning(const std::string&, const std::string&, const pb::Message*, ErrorLocation,
                  const std::string&) override {}

 private:
  FirstError* first_;
  const Sources* sources_ = nullptr;
};

// Makes sure the standard files are in the generated pool, whatever the linker kept.
void LinkStandardFiles() {
  // A function-local static, so the list is built once, even with several threads calling.
  static const bool linked = [] {
    // One message for each standard file is enough: referring to it makes the linker keep that
    // file's object code, whose start-up code registers the file. Int64Value does this for
    // wrappers.proto and FileDescriptorProto for descriptor.proto.
    const pb::Descriptor* all[] = {
        pb::Any::descriptor(),
        pb::Api::descriptor(),
        pb::Duration::descriptor(),
        pb::Empty::descriptor(),
        pb::FieldMask::descriptor(),
        pb::SourceContext::descriptor(),
        pb::Struct::descriptor(),
        pb::Timestamp::descriptor(),
        pb::Type::descriptor(),
        pb::Int64Value::descriptor(),
        pb::FileDescriptorProto::descriptor(),
    };
    return all[0] != nullptr;
  }();
  (void)linked;
}

// For example, shop.Order gives type.googleapis.com/shop.Order.
std::string TypeUrl(const pb::Descriptor* message) {
  return std::string(kTypeUrlPrefix) + "/" + message->full_name();
}

// The name without its package: with package shop, shop.Order.Line is cut after 4 + 1 characters
// and gives Order.Line. The extra one is the dot, which is absent when there is no package.
std::string RelativeName(const pb::Descriptor* message) {
  const std::string& package = message->file()->package();
  if (package.empty()) return message->full_name();
  return message->full_name().substr(package.size() + 1);
}

// A float or double as the shortest decimal text that reads back to it at its own width, in
// plain form for decimal exponents from -4 to 5 and in exponent form (1e+06, 1.5e-05) otherwise.
template <class F>
json::Value FloatValue(F value) {
  // JSON has no number for these three values, so they become the strings that the protobuf JSON
  // mapping uses.
  if (std::isnan(value)) return json::Value("NaN");
  if (std::isinf(value)) return json::Value(value > 0 ? "Infinity" : "-Infinity");
  // A float must not be widened first: 0.1f as a double would print as 0.10000000149011612.
  if constexpr (std::is_same_v<F, float>) {
    return json::Value::NumberText(base::FormatFloat32(value, 6));
  } else {
    return json::Value::NumberText(base::FormatFloat(value, 6));
  }
}

}  // namespace

// Everything a compiled contract needs to stay usable. The order of the members matters, as they
// are destroyed from last to first: the factory and resolver use the pool, the pool uses sources
// and errors, and those two point at first. Because of these pointers a Pool must also stay at one
// address.
struct Pool {
  FirstError first;
  std::unique_ptr<Sources> sources;
  std::unique_ptr<BuildErrors> errors;
  std::unique_ptr<pb::DescriptorPool> pool;
  std::unique_ptr<pb::util::TypeResolver> resolver;
  std::unique_ptr<pb::DynamicMessageFactory> factory;
};

namespace {

// Turns a decoded message into a JSON value by recursion: MessageValue walks the fields,
// FieldValue handles maps and lists, and Single converts one value, going back to MessageValue for
// a nested message.
class Converter {
 public:
  explicit Converter(const Pool& pool) : pool_(pool) {}

  base::Result<json::Value> MessageValue(const pb::Message& message) {
    const pb::Descriptor* type = message.GetDescriptor();
    const pb::Reflection* reflection = message.GetReflection();
    // Wrappers are tested before WellKnown, which is true for them as well. A wrapper becomes its
    // bare inner value, and one with nothing set gives the default, such as 0 for Int64Value.
    if (const pb::FieldDescriptor* value = Wrapped(type)) return Single(message, value, -1);
    if (WellKnown(type)) return Standard(message);
    json::Object object;
    for (int i = 0; i < type->field_count(); ++i) {
      const pb::FieldDescriptor* field = type->field(i);
      // An unset field with presence becomes null, but an unset member of a oneof is left out. A
      // proto3 optional field sits in a synthetic oneof, which real_containing_oneof ignores, so
      // it gets null too. Fields without presence are written with their default: an empty message
      // with string a, optional int32 b and a oneof member c gives a as "", b as null and no c.
      if (field->has_presence() && !reflection->HasField(message, field)) {
        if (field->real_containing_oneof() == nullptr) object[field->json_name()] = nullptr;
        continue;
      }
      ASSIGN_OR_RETURN(object[field->json_name()], FieldValue(message, field));
    }
    return json::Value(std::move(object));
  }

 private:
  base::Result<json::Value> FieldValue(const pb::Message& message,
                                       const pb::FieldDescriptor* field) {
    const pb::Reflection* reflection = message.GetReflection();
    // Must come before the repeated test: a map field is also a repeated field of entry messages
    // and would otherwise come out as an array.
    if (field->is_map()) {
      const pb::FieldDescriptor* key = field->message_type()->map_key();
      const pb::FieldDescriptor* value = field->message_type()->map_value();
      json::Object object;
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        const pb::Message& entry = reflection->GetRepeatedMessage(message, field, i);
        ASSIGN_OR_RETURN(json::Value item, Single(entry, value, -1));
        // If a key occurs twice, the later entry replaces the earlier one.
        object[KeyText(entry, key)] = std::move(item);
      }
      return json::Value(std::move(object));
    }
    if (field->is_repeated()) {
      json::Array array;
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        ASSIGN_OR_RETURN(json::Value item, Single(message, field, i));
        array.push_back(std::move(item));
      }
      return json::Value(std::move(array));
    }
    return Single(message, field, -1);
  }

  // JSON object keys are strings, so integer keys become decimal text and bool keys true or false.
  // Protobuf allows no other key types but string, which is what the default case reads.
  static std::string KeyText(const pb::Message& entry, const pb::FieldDescriptor* key) {
    const pb::Reflection* r = entry.GetReflection();
    switch (key->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        return std::to_string(r->GetInt32(entry, key));
      case pb::FieldDescriptor::CPPTYPE_INT64:
        return std::to_string(r->GetInt64(entry, key));
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        return std::to_string(r->GetUInt32(entry, key));
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        return std::to_string(r->GetUInt64(entry, key));
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        return r->GetBool(entry, key) ? "true" : "false";
      default:
        return r->GetString(entry, key);
    }
  }

  // One value of a field; `index` is the element of a repeated field, -1 for a singular one.
  base::Result<json::Value> Single(const pb::Message& message, const pb::FieldDescriptor* field,
                                   int index) {
    const pb::Reflection* r = message.GetReflection();
    // Reflection has separate getters for repeated and singular fields and aborts the program if
    // the wrong kind is called, so each case below chooses by this flag.
    const bool rep = index >= 0;
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        return FloatValue(rep ? r->GetRepeatedDouble(message, field, index)
                              : r->GetDouble(message, field));
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        return FloatValue(rep ? r->GetRepeatedFloat(message, field, index)
                              : r->GetFloat(message, field));
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        return json::Value(rep ? r->GetRepeatedBool(message, field, index)
                               : r->GetBool(message, field));
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string s =
            rep ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
        // Strings and bytes share one C++ type; the declared type tells them apart. Bytes may not
        // be valid text and so go out as base64.
        if (field->type() == pb::FieldDescriptor::TYPE_BYTES) s = base::Base64Encode(s);
        return json::Value(std::move(s));
      }
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        // This enum stands for JSON null, whatever number is stored.
        if (field->enum_type()->full_name() == "google.protobuf.NullValue") return json::Value();
        int number =
            rep ? r->GetRepeatedEnumValue(message, field, index) : r->GetEnumValue(message, field);
        // An open enum may hold a number that the contract does not name. It is kept as a plain
        // number, so an unnamed 7 gives 7 and not an error.
        const pb::EnumValueDescriptor* value = field->enum_type()->FindValueByNumber(number);
        if (value != nullptr) return json::Value(value->name());
        return json::Value::NumberText(std::to_string(number));
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        return MessageValue(rep ? r->GetRepeatedMessage(message, field, index)
                                : r->GetMessage(message, field));
      case pb::FieldDescriptor::CPPTYPE_INT32:
        return Integer(rep ? r->GetRepeatedInt32(message, field, index)
                           : r->GetInt32(message, field));
      case pb::FieldDescriptor::CPPTYPE_INT64:
        return Integer(rep ? r->GetRepeatedInt64(message, field, index)
                           : r->GetInt64(message, field));
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        return Integer(rep ? r->GetRepeatedUInt32(message, field, index)
                           : r->GetUInt32(message, field));
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        return Integer(rep ? r->GetRepeatedUInt64(message, field, index)
                           : r->GetUInt64(message, field));
    }
    // The cases above cover each C++ type protobuf defines; this satisfies the function's return
    // for any other value.
    return base::Errorf("field %s has an unknown type", field->full_name());
  }

  template <class I>
  static json::Value Integer(I value) {
    // 64-bit values are also written as numbers, where the standard mapping would use strings.
    // Going through text avoids a double, which could not hold 9007199254740993 exactly.
    return json::Value::NumberText(std::to_string(value));
  }

  // Well-known types other than wrappers take the standard mapping's form.
  base::Result<json::Value> Standard(const pb::Message& message) {
    // Goes through wire bytes because the mapping works on those and a type URL. Its output is
    // JSON text, so a Duration of 1.5 seconds comes back as a quoted "1.500s", which is parsed
    // into a JSON value again.
    std::string binary;
    message.SerializePartialToString(&binary);
    std::string text;
    pb::util::JsonPrintOptions options;
    auto status = pb::util::BinaryToJsonString(
        pool_.resolver.get(), TypeUrl(message.GetDescriptor()), binary, &text, options);
    if (!status.ok()) {
      // An Any fails here if its type is not in the pool, among other causes. It is then shown
      // unexpanded, with its type URL and its raw bytes in base64, so that one opaque payload does
      // not fail the whole message. Other types return the error.
      if (message.GetDescriptor()->full_name() == "google.protobuf.Any") {
        const pb::Reflection* r = message.GetReflection();
        const pb::Descriptor* any = message.GetDescriptor();
        json::Object object;
        object["@type"] = r->GetString(message, any->FindFieldByName("type_url"));
        object["value"] = base::Base64Encode(r->GetString(message, any->FindFieldByName("value")));
        return json::Value(std::move(object));
      }
      return base::Error(std::string(status.message()));
    }
    return json::Parse(text);
  }

  const Pool& pool_;
};

}  // namespace

const std::string& MessageType::Name() const { return message_->name(); }
const std::string& MessageType::FullName() const { return message_->full_name(); }

// Compiles the contract and returns its file together with the Pool that owns it. Sources and the
// error collector are made before the descriptor pool, which keeps raw pointers to both.
base::Result<File> Parse(std::string_view text, const std::map<std::string, std::string>& imports) {
  LinkStandardFiles();
  // Protobuf also logs its errors; they reach the caller through the result instead.
  pb::LogSilencer silence;
  // On the heap so that the address of first, handed out on the next lines, does not change when
  // the result is moved.
  auto pool = std::make_shared<Pool>();
  pool->sources = std::make_unique<Sources>(std::string(text), imports, &pool->first);
  pool->errors = std::make_unique<BuildErrors>(&pool->first);
  pool->errors->set_sources(pool->sources.get());
  pool->pool = std::make_unique<pb::DescriptorPool>(pool->sources.get(), pool->errors.get());
  // The pool is lazy: this lookup is what parses the contract, pulls in its imports and links
  // them.
  const pb::FileDescriptor* file = pool->pool->FindFileByName(std::string(kSchemaFile));
  if (file == nullptr) {
    return base::Error(
        pool->first.text.value_or(base::Format("%s: cannot be compiled", kSchemaFile)));
  }
  // Message relies on this when it takes the first message for an empty name.
  if (file->message_type_count() == 0) return base::Error("it has no message");
  pool->resolver.reset(
      pb::util::NewTypeResolverForDescriptorPool(std::string(kTypeUrlPrefix), pool->pool.get()));
  pool->factory = std::make_unique<pb::DynamicMessageFactory>(pool->pool.get());
  File result;
  // The file descriptor belongs to the pool, so the result has to carry both.
  result.pool_ = std::move(pool);
  result.file_ = file;
  return result;
}

// Lists the import paths a source declares, in order, by parsing alone. Nothing is linked, so the
// imported files need not be available yet.
base::Result<std::vector<std::string>> Imports(std::string_view name, std::string_view text) {
  pb::LogSilencer silence;
  if (text.size() > static_cast<size_t>(INT32_MAX)) return base::Error("the file is too large");
  if (auto deep = TooDeep(name, text)) return base::Error(*deep);
  FirstError first;
  ParseErrors errors(std::string(name), &first);
  pb::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  pb::io::Tokenizer tokenizer(&input, &errors);
  pb::compiler::Parser parser;
  parser.RecordErrorsTo(&errors);
  pb::FileDescriptorProto file;
  // A tokenizer error can be recorded although Parse returns true, so both are checked.
  if (!parser.Parse(&tokenizer, &file) || first.text) {
    return base::Error(first.text.value_or(base::Format("%s: cannot be parsed", name)));
  }
  return std::vector<std::string>(file.dependency().begin(), file.dependency().end());
}

// Finds a message by full name or by its name within the package; an empty name means the first
// one declared. The search covers the contract's own file, nested messages included, but not its
// imports.
base::Result<MessageType> Message(const File& file, std::string_view name) {
  const pb::FileDescriptor* fd = file.descriptor();
  if (name.empty()) return MessageType(file, fd->message_type(0));
  std::vector<std::string> names;
  std::vector<const pb::Descriptor*> stack;
  // Pushed in reverse so that messages are popped in declaration order, each before its nested
  // ones. For A containing B, followed by C, the error lists A, A.B, C.
  for (int i = fd->message_type_count() - 1; i >= 0; --i) stack.push_back(fd->message_type(i));
  while (!stack.empty()) {
    const pb::Descriptor* m = stack.back();
    stack.pop_back();
    if (m->full_name() == name || RelativeName(m) == name) return MessageType(file, m);
    // Map entry types are generated by the parser for map fields, so they are not offered as
    // choices.
    if (!m->options().map_entry()) names.push_back(RelativeName(m));
    for (int i = m->nested_type_count() - 1; i >= 0; --i) stack.push_back(m->nested_type(i));
  }
  return base::Errorf("it has no message '%s' (it has: %s)", name, base::Join(names, ", "));
}

// Encodes in two passes: the JSON mapping produces bytes, then these are read into a dynamic
// message and written again. The second pass is what checks required fields and gives a stable
// byte order.
base::Result<std::string> EncodeRaw(const MessageType& message, const json::Value& value) {
  pb::LogSilencer silence;
  const Pool& pool = *message.pool_;
  std::string binary;
  pb::util::JsonParseOptions options;
  // A key that the message does not have is an error, so a misspelled field is reported and not
  // silently lost.
  options.ignore_unknown_fields = false;
  auto status = pb::util::JsonToBinaryString(pool.resolver.get(), TypeUrl(message.descriptor()),
                                             json::Write(value), &binary, options);
  if (!status.ok()) {
    // The mapping puts the path of the value in front; the top level has an empty one.
    return base::Error(std::string(base::TrimPrefix(status.message().as_string(), ": ")));
  }
  std::unique_ptr<pb::Message> decoded(pool.factory->GetPrototype(message.descriptor())->New());
  // The partial form accepts missing required fields, which leaves it to the next check to name
  // them.
  if (!decoded->ParsePartialFromString(binary)) {
    return base::Errorf("cannot read the message %s", message.FullName());
  }
  if (!decoded->IsInitialized()) {
    return base::Errorf("missing required fields: %s", decoded->InitializationErrorString());
  }
  std::string out;
  {
    // The inner scope matters: the coded stream hands back its unused buffer when destroyed, and
    // until then out may be longer than the message.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    // Sorts map entries by key, so that equal values give equal bytes within one build.
    coded.SetSerializationDeterministic(true);
    decoded->SerializePartialToCodedStream(&coded);
  }
  return out;
}

// Reads wire bytes into a dynamic message and converts it to JSON. Empty data is a valid message
// with nothing set, and fails only if the type has required fields.
base::Result<json::Value> DecodeRaw(const MessageType& message, std::string_view data) {
  pb::LogSilencer silence;
  const Pool& pool = *message.pool_;
  if (data.size() > static_cast<size_t>(INT32_MAX)) return base::Error("the message is too large");
  // The factory owns the prototype, while New gives a message that the caller owns. It must be
  // destroyed before the factory, which holds here because message keeps referring to the Pool.
  std::unique_ptr<pb::Message> decoded(pool.factory->GetPrototype(message.descriptor())->New());
  if (!decoded->ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return base::Errorf("cannot parse the bytes as a %s message", message.FullName());
  }
  if (!decoded->IsInitialized()) {
    return base::Errorf("missing required fields: %s", decoded->InitializationErrorString());
  }
  return Converter(pool).MessageValue(*decoded);
}

bool WellKnown(const pb::Descriptor* message) {
  const std::string& name = message->full_name();
  auto dot = name.rfind('.');
  return dot != std::string::npos && std::string_view(name).substr(0, dot) == "google.protobuf";
}

// Returns the inner field of a wrapper such as StringValue, or null for other types. The name
// alone is not enough: ListValue has one field, but it is repeated, and Value has several, so both
// are left to the standard mapping.
const pb::FieldDescriptor* Wrapped(const pb::Descriptor* message) {
  if (!WellKnown(message)) return nullptr;
  const std::string& name = message->name();
  if (!std::string_view(name).ends_with("Value")) return nullptr;
  if (message->field_count() != 1) return nullptr;
  const pb::FieldDescriptor* field = message->field(0);
  if (field->name() != "value" || field->is_repeated()) return nullptr;
  return field;
}

}  // namespace morlisk::protomsg
