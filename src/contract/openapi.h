// OpenAPI contracts: our OpenAPI 3 loader (3.0 and 3.1, YAML or JSON, references to other files
// of the service folder at any depth), the operation that a request addresses, the schemas of
// request and response bodies, and the whole document as one text for a mock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "contract/schema.h"
#include "contract/source.h"
#include "json/value.h"

namespace morlisk::contract {

struct MediaType {
  // nullptr when the media type declares no schema.
  const Schema* schema = nullptr;
};

// Media types by name.
struct Content {
  std::map<std::string, MediaType> types;

  // The media type of `mime`: the exact name, the name without parameters, then the wildcard
  // entries "type/*" and "*/*". nullptr when none is declared.
  const MediaType* Get(std::string_view mime) const;
};

struct RequestBody {
  bool required = false;
  Content content;
};

struct Response {
  Content content;
};

// One operation of a path item.
struct PathOperation {
  std::shared_ptr<const RequestBody> requestBody;  // nullptr: no request body
  // By status key: "200", "2XX", "default".
  std::map<std::string, Response> responses;
};

struct PathItem {
  // By method in upper case (GET, POST, ..., and any additional operation).
  std::map<std::string, PathOperation> operations;
};

// A loaded OpenAPI document with every reference resolved. Read-only once loaded; its schemas
// live as long as the document.
struct OpenAPI {
  // The `openapi` value, such as "3.0.3" or "3.1.0".
  std::string Version;
  // By path template as written.
  std::map<std::string, PathItem> Paths;
  // The schemas of `components.schemas`, by name.
  std::map<std::string, const Schema*> Schemas;
  std::shared_ptr<const SchemaArena> arena;
};

// The operation that a request addresses.
struct Operation {
  // The path template as the document writes it.
  std::string Template;
  const PathOperation* Op = nullptr;

  // The keys of the operation's responses, sorted.
  std::vector<std::string> Statuses() const;
  // (JSON schema of the body or nullptr, a body is declared, the body is required).
  std::tuple<const Schema*, bool, bool> RequestSchema() const;
  // (JSON schema or nullptr, a response is declared under the status or "default").
  std::pair<const Schema*, bool> ResponseSchema(int status) const;
};

// The document of `source`, loaded through the contract cache.
base::Result<std::shared_ptr<const OpenAPI>> LoadOpenAPI(const Source& source);
// The document as one text for a mock: the file itself when it refers to no other file,
// otherwise one JSON document into which every other file's part has been moved.
base::Result<std::string> OpenAPIText(const Source& source);

// The operation that `method` (any case) and the concrete `path` address. Fails with
// "no path matches %s (available: %s)" or "%s has no %s operation (available: %s)".
base::Result<Operation> FindOperation(const OpenAPI& doc, std::string_view method,
                                      std::string_view path);
// "METHOD template" for every operation, sorted.
std::vector<std::string> Operations(const OpenAPI& doc);
// The JSON schema among media types: application/json (with its wildcards), else the first
// media type in byte order whose name contains "json" and that has a schema.
const Schema* jsonSchema(const Content& content);

// Reads one schema object from JSON text into `arena`. References may only point inside the
// schema itself ("#/..."). An empty schema accepts anything.
base::Result<const Schema*> ReadSchema(std::string_view json_text, SchemaArena& arena);
// The same from a decoded value.
base::Result<const Schema*> SchemaFromValue(const json::Value& value, SchemaArena& arena);

}  // namespace morlisk::contract
