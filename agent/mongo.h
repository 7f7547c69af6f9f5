// MongoDB through libmongoc: a command on the database of a URL, or a query of one collection.
#pragma once

#include "agentapi/records.h"
#include "base/context.h"
#include "base/result.h"

namespace morlisk::agent {

// With `collection`, `document` is a filter whose matching documents are answered; without, it is
// a database command whose reply is the one document answered. Filter values that are objects
// with operator ("$") keys, and operator keys at the top, are refused.
base::Result<agentapi::MongoResult> Mongo(const base::Context& ctx,
                                          const agentapi::MongoRequest& req);

}  // namespace morlisk::agent
