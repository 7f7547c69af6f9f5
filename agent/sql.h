// SQL on the flow's databases: PostgreSQL and CrateDB through libpq (CrateDB speaks the
// PostgreSQL wire protocol), MySQL and MariaDB through libmariadb. Statements come from the tool
// as they are to run; the agent itself only quotes identifiers that the database named.
#pragma once

#include <map>
#include <string>

#include "agentapi/records.h"
#include "base/context.h"
#include "base/result.h"

namespace morlisk::agent {

// Runs `sql` on the database of `url` (several statements in order when `script`); answers the
// rows when `query`, else the rows changed.
base::Result<agentapi::SQLResult> SQL(const base::Context& ctx, const agentapi::SQLRequest& req);

// The tables of the database that hold rows, as "table" or "schema.table" for schemas other than
// the default one.
base::Result<agentapi::Texts> SeededTables(const base::Context& ctx, const std::string& url);

// Empties every table of the database but those in `keep` (named as SeededTables names them).
base::Result<void> EmptyTables(const base::Context& ctx, const std::string& url,
                               const agentapi::Texts& keep);

// Splits a script into its statements at semicolons outside quotes, identifiers, dollar-quoted
// strings and comments; blank statements are dropped.
agentapi::Texts SplitStatements(std::string_view script);

}  // namespace morlisk::agent
