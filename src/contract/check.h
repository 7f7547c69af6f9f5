// The payload check: a decoded JSON value walked against a contract schema, one problem text
// per mismatch, each prefixed with the JSON path where it was found ("$.items[0].price: ...").
#pragma once

#include <string>
#include <vector>

#include "contract/schema.h"
#include "json/value.h"

namespace morlisk::contract {

// Check modes. In the partial and variable modes the text "*" stands for any value; the
// partial mode also leaves required members unchecked, since a scenario may write only part
// of a body.
inline constexpr int kFull = 0;
inline constexpr int kPartial = 1;
inline constexpr int kWithVariables = 2;

// The problems of `value` against `schema` in walk order; empty when it fits. An absent schema
// accepts anything. Schemas are only read, so checks may run at once on shared schemas.
std::vector<std::string> Validate(const Schema* schema, const json::Value& value, int mode);

}  // namespace morlisk::contract
