// The cluster lock: one operation of the tool at a time on a cluster, whichever process runs
// it. Held while a file is open under an exclusive lock, so the system frees it when the
// holder ends; a holder file beside it names who holds it.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "execx/interfaces.h"

namespace morlisk::execx {

// The in-use condition inside the package: an error whose text is the sentence for the user.
const base::Error& ErrInUse();

// Tries until the lock is had; the wait callback hears each holder's sentence once.
base::Result<Release> waitLock(const base::Context& ctx, const std::string& locks_dir,
                               const std::string& cluster, const std::string& holder,
                               const std::function<void(const std::string&)>& wait);
// One attempt.
base::Result<Release> lockIn(const std::string& locks_dir, const std::string& cluster,
                             const std::string& holder);
// Opens the file for reading and writing under an exclusive lock that a second opener, this
// process included, is refused at once; "in use" when another holds it.
base::Result<int> openLocked(const std::string& path);

}  // namespace morlisk::execx
