// Avro contracts: an event's schema file made self-contained by writing in the named types
// that other ".avsc" files of the service define, and the schema as a contract schema.
#pragma once

#include <string>

#include "avrojson/avrojson.h"
#include "base/result.h"
#include "contract/schema.h"
#include "contract/source.h"
#include "json/value.h"

namespace morlisk::contract {

// The schema of `source` as a contract schema, loaded through the contract cache.
base::Result<SchemaPtr> LoadAvro(const Source& source);

// The schema of `source` as one complete Avro schema text: the file itself when it defines
// every type it uses, otherwise JSON with the missing definitions written in at their first use.
base::Result<std::string> AvroText(const Source& source);

// An Avro schema given as a decoded value (an AsyncAPI payload, say) as a contract schema built
// in `arena`. Fails with the Avro parser's error.
base::Result<const Schema*> SchemaFromAvro(const json::Value& avro, SchemaArena& arena);

// The contract schema of a parsed Avro tree, built in `arena`. Records referred to again, also
// recursively, are one shared schema.
const Schema* fromAvro(const avrojson::Schema& tree, SchemaArena& arena);

}  // namespace morlisk::contract
