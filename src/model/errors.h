// The model's names for the shared error helpers: every subsystem makes its finished sentences
// through model::Errorf and walks maps in a fixed order through model::SortedKeys.
#pragma once

#include "base/error.h"
#include "base/format.h"

namespace morlisk::model {

// An error whose text is one finished sentence for the user, shown unchanged.
using Error = base::Error;

using base::Errorf;
using base::SortedKeys;

}  // namespace morlisk::model
