// AsyncAPI contracts (2.x and 3.x, YAML or JSON): every reference resolved inside the service
// folder, the document reduced to the payload schemas of each channel.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "contract/schema.h"
#include "contract/source.h"

namespace morlisk::contract {

struct AsyncAPI {
  // The `asyncapi` value in its plain text form.
  std::string Version;
  // The payload schemas of every declared channel (an empty list for a channel without any).
  std::map<std::string, std::vector<const Schema*>> Payloads;
  std::shared_ptr<const SchemaArena> arena;

  // The channel names, sorted.
  std::vector<std::string> Topics() const;
};

// The reduced document of `source`, loaded through the contract cache. A payload in a schema
// format that is no JSON Schema is converted when it is Avro, and accepts anything otherwise.
base::Result<std::shared_ptr<const AsyncAPI>> LoadAsyncAPI(const Source& source);

}  // namespace morlisk::contract
