// Protobuf contracts compiled from their source text, and the conversion of messages between
// the system's JSON values and the protobuf wire form.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace morlisk::protomsg {

// The fixed file name under which a contract's own text is compiled.
inline constexpr std::string_view kSchemaFile = "morlisk/schema.proto";

struct Pool;

// A compiled contract. It shares the pool that owns its descriptors, so copies stay valid.
class File {
 public:
  const google::protobuf::FileDescriptor* descriptor() const { return file_; }

 private:
  friend base::Result<File> Parse(std::string_view, const std::map<std::string, std::string>&);
  friend class MessageType;
  std::shared_ptr<const Pool> pool_;
  const google::protobuf::FileDescriptor* file_ = nullptr;
};

// One message type of a compiled contract.
class MessageType {
 public:
  MessageType(const File& file, const google::protobuf::Descriptor* message)
      : pool_(file.pool_), message_(message) {}
  const google::protobuf::Descriptor* descriptor() const { return message_; }
  // The short name, without package or enclosing messages.
  const std::string& Name() const;
  const std::string& FullName() const;

 private:
  friend base::Result<std::string> EncodeRaw(const MessageType&, const json::Value&);
  friend base::Result<json::Value> DecodeRaw(const MessageType&, std::string_view);
  std::shared_ptr<const Pool> pool_;
  const google::protobuf::Descriptor* message_;
};

// Compiles `text` as kSchemaFile with `imports` (import path to text). The standard files under
// "google/protobuf/" come with the library; an entry of `imports` with the same path wins.
// Fails with the compiler's first error, or "it has no message" when the contract declares no
// top-level message.
base::Result<File> Parse(std::string_view text, const std::map<std::string, std::string>& imports);

// The import paths of a protobuf source file, in order, read with the syntax parser alone.
// Fails with the parser's first syntax error, as "name:line:column: message".
base::Result<std::vector<std::string>> Imports(std::string_view name, std::string_view text);

// The message called `name`, by full name or by name relative to the file's package, found in
// a depth-first walk of the file's messages; the first top-level message when `name` is empty.
base::Result<MessageType> Message(const File& file, std::string_view name);

// The value, read with the standard protobuf JSON mapping, in the deterministic wire form.
base::Result<std::string> EncodeRaw(const MessageType& message, const json::Value& value);

// The message in the system's JSON form: every declared field present (unset message fields
// null), 64-bit integers as plain numbers, wrappers as their single value.
base::Result<json::Value> DecodeRaw(const MessageType& message, std::string_view data);

// Whether the message belongs to the package "google.protobuf".
bool WellKnown(const google::protobuf::Descriptor* message);

// The value field of a wrapper type (Int64Value, StringValue, ...), or nullptr.
const google::protobuf::FieldDescriptor* Wrapped(const google::protobuf::Descriptor* message);

}  // namespace morlisk::protomsg
