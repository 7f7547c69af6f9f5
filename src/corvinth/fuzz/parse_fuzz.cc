// Fuzz target of the scenario parser: any text gives a File and diagnostics at lines of the
// text, and any instruction text gives a step or an error, never a crash or a hang.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvinth/grammar.h"
#include "corvinth/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morlisk::corvinth;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A root that does not exist, so that no data file is ever read.
  auto [file, diags] = Parse("fuzz/input.corvinth", text, ParseOptions{"/nonexistent-fuzz-root"});
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  for (const Diagnostic& d : diags) {
    if (d.Line < 1 || static_cast<size_t>(d.Line) > lines || d.Msg.empty()) std::abort();
  }
  for (int role : {RoleAction, RoleCheck}) {
    auto step = parseInstruction(text, role, 1);
    if (!step.ok() && step.error().Text().empty()) std::abort();
  }
  return 0;
}
