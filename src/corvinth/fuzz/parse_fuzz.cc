// Fuzz target of the scenario parser: any text gives a File and diagnostics at lines of the
// text, and any instruction text gives a step or an error, never a crash or a hang. On the text
// and on each of its lines, the hand readers of the instruction forms, the tag lines and the
// metric labels give what the patterns they follow give.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvinth/grammar.h"
#include "corvinth/parse_state.h"
#include "corvinth/parser.h"
#include "corvinth/text.h"

namespace {

using namespace morlisk::corvinth;

std::string Show(const morlisk::base::Result<void>& r) { return r.ok() ? "" : r.error().Text(); }

void HandReadersAgree(std::string_view text) {
  for (size_t slot = 0; slot < formCount(); ++slot) {
    std::vector<std::string> quick, pattern;
    int q = readForm(slot, text, true, &quick);
    if (q >= 0 && (q != readForm(slot, text, false, &pattern) || quick != pattern)) std::abort();
  }
  std::string_view trimmed = Trim(text);
  if (trimmed.starts_with("@")) {
    std::vector<Tag> by_hand, by_pattern;
    bool hand = readTags(trimmed, 1, by_hand);
    bool pattern = readTags(trimmed, 1, by_pattern, true);
    if (hand != pattern || by_hand.size() != by_pattern.size()) std::abort();
    for (size_t i = 0; i < by_hand.size(); ++i) {
      if (by_hand[i].Name != by_pattern[i].Name || by_hand[i].Arg != by_pattern[i].Arg) {
        std::abort();
      }
    }
  }
  std::map<std::string, std::string> by_hand, by_pattern;
  auto hand = readLabels(text, by_hand);
  auto pattern = readLabels(text, by_pattern, true);
  if (Show(hand) != Show(pattern) || by_hand != by_pattern) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  HandReadersAgree(text);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    HandReadersAgree(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
