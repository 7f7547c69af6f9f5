// The morlisk program: builds the command tree, binds the signals to the root context, runs
// the command named on the command line and turns its outcome into the exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "cli/root.h"
#include "cli/signals.h"

namespace {

using morlisk::base::Context;
using morlisk::base::Result;

int ExitStatus(const Context& ctx, const Result<void>& r) {
  namespace cli = morlisk::cli;
  if (ctx.Done() && !r.ok()) {
    cli::Err("\ncancelled\n");
    return 130;
  }
  if (r.ok()) return 0;
  if (r.error().Same(cli::ErrSilent())) return 1;
  cli::Err(morlisk::base::Format("error: %s\n", r.error().Text()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = morlisk::cli;
  std::unique_ptr<cli::Root> root = cli::NewRoot();
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto signals = cli::SignalCancel::Bind(ctx, cancel);
  if (!signals.ok()) {
    cli::Err(morlisk::base::Format("error: %s\n", signals.error().Text()));
    return 1;
  }
  Result<void> r = root->Execute(ctx, std::vector<std::string>(argv, argv + argc));
  // A report that could not be written (a full disk, a closed pipe) is no success.
  if (auto written = cli::WriteError();
      written.has_value() && (r.ok() || r.error().Same(cli::ErrSilent()))) {
    r = *written;
  }
  int status = ExitStatus(ctx, r);
  signals->reset();
  return status;
}
