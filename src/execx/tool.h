// The external tool runner: every outside program of the adapters is prepared, started,
// echoed, awaited and reported here, so that all share one environment rule, one
// cancellation rule and one way of turning a failure into a sentence.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/process.h"
#include "base/result.h"
#include "re2/re2.h"

namespace morlisk::execx {

// A program ready to start: started always with an argument list, never through a shell.
struct Prepared {
  base::Context ctx = base::Context::Background();
  base::Command cmd;
  // Set by a later preparation step; starting the program then fails at once with it.
  std::optional<base::Error> error;
};

// The answer of a program whose output the caller reads.
struct Captured {
  std::string text;
  bool ok = false;
};

// The program's full path on PATH, or nullopt.
std::optional<std::string> Which(const std::string& name);

// The tool's environment with "BUILDX_NO_DEFAULT_ATTESTATIONS=1" appended (the later entry
// of a name wins, so this one overrides a value that the user set).
std::vector<std::string> environment();

// Prepares `name` with `args`: the tool's environment plus the attestation entry, its own
// process group killed as a whole when `ctx` ends, and a bounded wait for its output.
Prepared command(const base::Context& ctx, const std::string& name,
                 const std::vector<std::string>& args);

// Echoes "  $ name args", then runs the program with both output streams on `out`
// (discarded when null). Fails with "'%s' not found on PATH. Run 'morlisk doctor'." or
// "command failed (%v): %s".
base::Result<void> show(std::ostream* out, const Prepared& p, const std::string& name,
                        const std::vector<std::string>& args);
// command, the working folder (empty: the current one), then show.
base::Result<void> run(const base::Context& ctx, std::ostream* out, const std::string& dir,
                       const std::string& name, const std::vector<std::string>& args);

// Runs the program silently and keeps its output: on success the standard output trimmed,
// on failure standard output followed by standard error, trimmed. Of each stream the first
// kMaxCaptured bytes are kept and the rest is read and dropped, so that a program that never
// stops writing (a service's log) cannot fill the memory.
inline constexpr size_t kMaxCaptured = size_t{64} << 20;
Captured capture(const Prepared& p);
Captured Capture(const base::Context& ctx, const std::string& name,
                 const std::vector<std::string>& args);

// Runs the program silently with `input` on its standard input and its output discarded; empty
// text on success, else how it failed (failureText, or the preparation error).
std::string fed(const Prepared& p, std::string_view input);

// How a program's end reads in a message: "exit status 2", "signal: killed", or the start or
// cancellation failure.
std::string failureText(const base::Result<base::ProcessResult>& r);

// Writes two blanks, the formatted text and a line end, when there is a writer.
template <class... A>
void say(std::ostream* out, std::string_view format, const A&... args) {
  if (out == nullptr) return;
  *out << "  " << base::Format(format, args...) << "\n";
  out->flush();
}

// The first `limit` bytes and "..." (an incomplete character at the cut dropped); a text
// within the limit is returned unchanged.
std::string cut(std::string_view text, size_t limit);
// The last `limit` bytes behind "...", the same way.
std::string cutStart(std::string_view text, size_t limit);

// The pieces of a text between runs of white space.
std::vector<std::string> fields(std::string_view text);

// The patterns matched against tool output, compiled once.
const re2::RE2& digestPattern();      // a "Digest: sha256:..." line; group 1 the digest
const re2::RE2& forwardingPattern();  // kubectl's report of its local port; group 1
const re2::RE2& stackFramePattern();  // an indented Java stack-frame line

}  // namespace morlisk::execx
