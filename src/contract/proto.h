// Protobuf contracts: a contract file gathered with the files it imports from the service
// folder, the protobuf endpoint that a request addresses, the wire form of JSON values, and a
// message type as a contract schema.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "contract/schema.h"
#include "contract/source.h"
#include "json/value.h"
#include "model/records.h"
#include "model/workspace.h"
#include "protomsg/protomsg.h"

namespace morlisk::contract {

// One protobuf source file of a contract.
struct ProtoFile {
  // The contract's `name`, or an import path as the import statement writes it.
  std::string Name;
  std::string Text;
  // The file's import paths in order, less those under "google/protobuf/".
  std::vector<std::string> Imports;
};

// The contract file and every file it imports, each after the files it imports and the
// contract last, loaded through the contract cache.
base::Result<std::shared_ptr<const std::vector<ProtoFile>>> ProtoFiles(const Source& source);

// The message `message` of the contract (by full or package-relative name; the first message
// when empty) as a contract schema. Compiled anew on every call.
base::Result<SchemaPtr> LoadProto(const Source& source, std::string_view message);

// The first protobuf endpoint of the service's manifest whose operation matches the method
// (exactly) and the path (a "{...}" segment stands for any non-empty segment); none when the
// service is absent or no entry matches.
std::optional<model::ProtoEndpoint> ProtoEndpoint(const model::LoadedService* service,
                                                  std::string_view method, std::string_view path);

// The value as the wire form of the message; fails with "it is not a %s of %s: %w" when it does
// not fit.
base::Result<std::string> ProtoEncode(const Source& source, std::string_view message,
                                      const json::Value& value);

// The wire form of the message as the system's JSON value.
base::Result<json::Value> ProtoDecode(const Source& source, std::string_view message,
                                      std::string_view data);

// The message type as a contract schema built in `arena`; messages met again, also
// recursively, are one shared schema.
const Schema* fromProto(const protomsg::MessageType& message, SchemaArena& arena);

}  // namespace morlisk::contract
