/*
 * Prepares outside programs, runs them through base::Run and turns the outcome into a value, a
 * message or a captured text. A Prepared from command goes to show, capture or fed; each checks
 * its stored error before starting anything and works on a copy of the command, so the same
 * Prepared can be used again. Both show and fed word a failed run through failureText, while
 * capture returns what the program wrote. The timing is shared by the whole process behind one
 * mutex, and the text helpers and patterns at the end keep no state between calls.
 */
#include "execx/tool.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "execx/timing.h"
#include "model/errors.h"

extern char** environ;

namespace morlisk::execx {
namespace {

constexpr char kAttestations[] = "BUILDX_NO_DEFAULT_ATTESTATIONS";

std::mutex& timingMutex() {
  static std::mutex mu;
  return mu;
}

Timing& timingSlot() {
  static Timing t;
  return t;
}

std::string commandLine(const std::string& name, const std::vector<std::string>& args) {
  return name + " " + base::Join(args, " ");
}

// True for a UTF-8 byte of the form 10xxxxxx, one that cannot begin a character: in "é" (C3 A9) it
// is false for C3 and true for A9.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Timing CurrentTiming() {
  std::lock_guard<std::mutex> lock(timingMutex());
  // The copy is made while the lock is held, so a caller never sees a half-replaced Timing.
  return timingSlot();
}

void SetTiming(const Timing& timing) {
  std::lock_guard<std::mutex> lock(timingMutex());
  timingSlot() = timing;
}

std::optional<std::string> Which(const std::string& name) {
  std::string path = base::LookPath(name);
  if (path.empty()) return std::nullopt;
  return path;
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Inherited entries of this name are dropped, so the list ends up holding it exactly once. The
    // whole name before '=' is compared; a longer name with the same beginning stays.
    if (entry.substr(0, entry.find('=')) == kAttestations) continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string(kAttestations) + "=1");
  return env;
}

Prepared command(const base::Context& ctx, const std::string& name,
                 const std::vector<std::string>& args) {
  Prepared p;
  p.ctx = ctx;
  p.cmd.program = name;
  p.cmd.args = args;
  p.cmd.env[kAttestations] = "1";
  // Read at preparation: a later SetTiming does not change a command that is already prepared.
  p.cmd.wait_delay = CurrentTiming().wait_delay;
  return p;
}

std::string failureText(const base::Result<base::ProcessResult>& r) {
  // Must come first, since `r` holds a process result to look into only when it is ok.
  if (!r.ok()) return r.error().Text();
  if (r->signal != 0) {
    std::string s = ::strsignal(r->signal);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  return base::Format("exit status %d", r->exit_code);
}

base::Result<void> show(std::ostream* out, const Prepared& p, const std::string& name,
                        const std::vector<std::string>& args) {
  std::string line = commandLine(name, args);
  say(out, "$ %s", line);
  // Looks up the program that will really start, while the messages use `name`. The echo comes
  // earlier, so the command line is shown even when nothing can be started.
  if (!Which(p.cmd.program))
    return model::Errorf("'%s' not found on PATH. Run 'morlisk doctor'.", name);
  if (p.error) return model::Errorf("command failed (%v): %s", *p.error, line);
  base::Command cmd = p.cmd;
  cmd.stdout_mode = base::Command::Output::kDiscard;
  cmd.stderr_mode = base::Command::Output::kDiscard;
  if (out != nullptr) {
    auto to_out = [out](std::string_view chunk) {
      out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // Flushed per chunk so that progress shows while the program is still running.
      out->flush();
    };
    cmd.on_stdout = to_out;
    cmd.on_stderr = to_out;
  }
  auto r = base::Run(p.ctx, cmd);
  if (!r.ok() || !r->ok()) return model::Errorf("command failed (%v): %s", failureText(r), line);
  return base::Ok();
}

base::Result<void> run(const base::Context& ctx, std::ostream* out, const std::string& dir,
                       const std::string& name, const std::vector<std::string>& args) {
  Prepared p = command(ctx, name, args);
  p.cmd.dir = dir;
  return show(out, p, name, args);
}

Captured capture(const Prepared& p) {
  if (p.error) return {"", false};
  // Kept through the callbacks so that a cancelled program still gives what it wrote.
  std::string out, err;
  base::Command cmd = p.cmd;
  cmd.stdout_mode = base::Command::Output::kDiscard;
  cmd.stderr_mode = base::Command::Output::kDiscard;
  auto keep = [](std::string& kept, std::string_view chunk) {
    // Appends only what still fits: with 4 bytes left of kMaxCaptured, a 10-byte chunk adds 4, and
    // later chunks add nothing. The min keeps the unsigned subtraction from wrapping.
    kept.append(chunk.substr(0, kMaxCaptured - std::min(kept.size(), kMaxCaptured)));
  };
  cmd.on_stdout = [&](std::string_view chunk) { keep(out, chunk); };
  cmd.on_stderr = [&](std::string_view chunk) { keep(err, chunk); };
  auto r = base::Run(p.ctx, cmd);
  if (r.ok() && r->ok()) return {std::string(base::TrimSpace(out)), true};
  return {std::string(base::TrimSpace(out + err)), false};
}

std::string fed(const Prepared& p, std::string_view input) {
  if (p.error) return p.error->Text();
  base::Command cmd = p.cmd;
  cmd.stdin_data = std::string(input);
  cmd.stdout_mode = base::Command::Output::kDiscard;
  cmd.stderr_mode = base::Command::Output::kDiscard;
  auto r = base::Run(p.ctx, cmd);
  return r.ok() && r->ok() ? "" : failureText(r);
}

Captured Capture(const base::Context& ctx, const std::string& name,
                 const std::vector<std::string>& args) {
  return capture(command(ctx, name, args));
}

std::string cut(std::string_view text, size_t limit) { return base::Shorten(text, limit); }

std::string cutStart(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The cut may fall inside a character, so leading continuation bytes go: "aéb" with limit 2
  // leaves A9 62 and gives "...b". The dots come on top of `limit`.
  std::string_view tail = text.substr(text.size() - limit);
  while (!tail.empty() && continuation(tail.front())) tail.remove_prefix(1);
  return "..." + std::string(tail);
}

std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // After trailing white space `start` equals the text's size, and this test keeps an empty
    // piece out.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

const re2::RE2& digestPattern() {
  // (?m) lets ^ and $ match at each line, so the digest is found in the middle of longer output.
  static const re2::RE2 re(R"((?m)^Digest:\s+(sha256:[0-9a-f]{64})\s*$)");
  return re;
}

const re2::RE2& forwardingPattern() {
  static const re2::RE2 re(R"(Forwarding from 127\.0\.0\.1:(\d+))");
  return re;
}

const re2::RE2& stackFramePattern() {
  // Without (?m), ^ matches only at the start of the text, so lines have to be tested one at a
  // time.
  static const re2::RE2 re(R"(^\s+(at \S+\(.*|\.\.\. \d+ (common frames omitted|more)))");
  return re;
}

}  // namespace morlisk::execx
