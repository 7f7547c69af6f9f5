// The interrupt and terminate signals delivered as the cancellation of the root context.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/result.h"

namespace morlisk::cli {

class SignalCancel {
 public:
  // Installs the handlers: the first SIGINT or SIGTERM calls `cancel`. As soon as `ctx` is
  // cancelled the system's default handling is back, so that a second signal ends the process
  // at once. One binding per process.
  static base::Result<std::unique_ptr<SignalCancel>> Bind(const base::Context& ctx,
                                                          base::CancelFunc cancel);
  ~SignalCancel();

 private:
  SignalCancel() = default;
  std::thread watcher_;
  base::CallbackHandle restore_;
};

}  // namespace morlisk::cli
