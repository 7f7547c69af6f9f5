// Running outside programs: arguments, working folder, extra environment, standard input,
// captured or shared output, and cancellation that kills the program's whole process group.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace morlisk::base {

struct Command {
  std::string program;                     // looked up on PATH unless it holds a "/"
  std::vector<std::string> args;           // without the program
  std::string dir;                         // working folder; empty: the current one
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  bool clear_env = false;  // start from an empty environment instead of the inherited one
  std::optional<std::string> stdin_data;  // none: standard input is /dev/null
  bool share_stdin = false;  // without stdin_data: this process' own standard input
  // Where output goes: captured into the result (default), shared with this process' own
  // standard output/error, or discarded.
  enum class Output { kCapture, kShare, kDiscard };
  Output stdout_mode = Output::kCapture;
  Output stderr_mode = Output::kCapture;
  // Called with each chunk of output as it arrives (chunks are not split at lines), in addition
  // to capturing; with kDiscard the chunks are handed over but not kept, with kShare never
  // called. They run on the thread that waits for the program (Process: its own thread).
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Once the program has exited, how long its output is still waited for; after that the
  // whole group is killed and the pipes closed, so that a left-over grandchild holding them
  // cannot hold the caller. None: until the pipes close.
  std::optional<std::chrono::nanoseconds> wait_delay;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0; }
};

// Runs the command to its end: until it exited and its captured output reached its end. The
// program runs in a process group of its own. Fails when it cannot be started ("'%s' not found
// on PATH" when the program is missing, otherwise "cannot start %s: %s"), or with the context's
// cause when the context ended: the whole process group is killed and its pipes are no longer
// waited for. A non-zero exit is not a failure here; see exit_code.
Result<ProcessResult> Run(const Context& ctx, const Command& cmd);

// Looks `program` up on PATH; empty when not found.
std::string LookPath(const std::string& program);

// A started program that runs beside the caller (port-forwards, servers in tests).
class Process {
 public:
  ~Process();  // kills the group if still running
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, const Command& cmd);
  int pid() const { return pid_; }
  // Waits for the end and returns the collected result (the same again when called again).
  Result<ProcessResult> Wait();
  // Sends SIGKILL to the whole process group; Wait then returns once the program is gone
  // without waiting for its pipes, with the output read so far.
  void Kill();

 private:
  Process() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int pid_ = -1;
};

}  // namespace morlisk::base
