// The small operations that both ends of the agent protocol share: the readers of a Consul
// key export and of a RabbitMQ definitions file, the body and content type of an object, and
// the path comparison used for stubs and expectations.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "agentapi/records.h"
#include "base/result.h"
#include "json/value.h"

namespace morlisk::agentapi {

// A Consul key export (a JSON array of {key, value} with Base64 values) as key to bytes; a
// later entry with the same key wins. Fails with "an entry has no key" or the JSON reader's
// error.
base::Result<std::map<std::string, std::string>> ParseKV(std::string_view data);

// A RabbitMQ definitions file. Numbers inside arguments keep their decimal text; keys other
// than exchanges, queues and bindings are ignored; only the first JSON value is read. Every
// object must name no virtual host or "/".
base::Result<Definitions> ParseDefinitions(std::string_view data);

// The body text and content type of an object written from a step's body: a text beginning
// with "base64:" is bytes, any other text plain text, any other value compact JSON.
std::pair<std::string, std::string> ObjectText(const json::Value& body);

// The content type of a file by its extension; "application/octet-stream" when unknown.
std::string ContentTypeOf(std::string_view path);

// Whether a recorded request path `actual` is the `expected` one: without a "?" in `expected`
// only the decoded path of `actual` counts; otherwise, or when `actual` does not parse, the
// texts must be equal.
bool PathMatches(std::string_view expected, std::string_view actual);

}  // namespace morlisk::agentapi
