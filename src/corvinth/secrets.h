// Secret references in scenarios: a copy of a flow with the secrets that its steps name filled
// in, each escaped for the text that holds it. The catalog itself keeps the references.
#pragma once

#include <functional>

#include "base/result.h"
#include "corvinth/catalog.h"
#include "secret/secret.h"

namespace morlisk::corvinth {

// The quoting of the SQL text of a step, by the database that runs it.
using QuotingFn = std::function<SqlQuoting(const Step&)>;

// The flow itself when its steps name no secret; otherwise a copy with the values filled in
// (`quoting` decides how a value is written into SQL; standard SQL when none). Fails when a
// value would put a line break into a header. The given flow is never changed.
base::Result<FlowPtr> WithSecrets(const FlowPtr& flow, const secret::Values& values,
                                  const QuotingFn& quoting = {});

}  // namespace morlisk::corvinth
