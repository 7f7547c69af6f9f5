#include "infra/registry.h"

namespace morlisk::infra {

// Each built-in kind lives in a file of its own and adds its line here, with the variant that
// a workspace image selects where it has one.
Kinds BuiltInKinds() { return Kinds{}; }

}  // namespace morlisk::infra
