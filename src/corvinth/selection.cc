/*
 * Turns the texts a user gives into a choice of scenarios and cuts a flow down to it.
 * Catalog::Select tries a text as a place or a whole name first, and as part of a name only when
 * that finds nothing in the catalog. The result is a predicate on file path and scenario name, not
 * on pointers, so it also fits copies that keep both. Flow::Only applies it and adds the scenarios
 * that the chosen ones depend on.
 */
#include <charconv>
#include <memory>
#include <set>

#include "base/text.h"
#include "corvinth/catalog.h"
#include "corvinth/text.h"
#include "model/errors.h"
#include "model/records.h"

namespace morlisk::corvinth {
namespace {

std::string Key(const File& f, const Scenario& sc) { return f.Path + "\n" + sc.Name; }

// Ignores case. A name without its row suffix stands for all its rows: "pay" names both "Pay (1)"
// and "Pay (2)". A text with '*' is also tried as a pattern.
bool named(const std::string& name, const std::string& text) {
  std::string n = Lower(name), t = Lower(text);
  if (n == t || n.starts_with(t + " (")) return true;
  return t.find('*') != std::string::npos && model::Matches(t, n);
}

bool atLine(const File& f, const Scenario& sc, const std::string& text) {
  // The last colon splits path and line, so a colon earlier in the path does no harm.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string_view digits = std::string_view(text).substr(colon + 1);
  int64_t line = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits[0] == '-' ||
      digits[0] == '+') {
    return false;
  }
  std::string part = base::ReplaceAll(text.substr(0, colon), "\\", "/");
  if (part.starts_with("./")) part.erase(0, 2);
  std::string path = base::ReplaceAll(f.Path, "\\", "/");
  // The path may be a tail made of whole parts: "pay/shop.corvinth" fits
  // "teams/pay/shop.corvinth", but "hop.corvinth" does not.
  if (path != part && !path.ends_with("/" + part)) return false;
  if (sc.Row > 0 && line == sc.Row) return true;
  int64_t next = -1;
  for (const ScenarioPtr& other : f.Scenarios) {
    // A line that holds the table row of another scenario belongs to that row alone.
    if (other.get() != &sc && other->Row > 0 && other->Row == line) return false;
    if (other->Line > sc.Line && (next < 0 || other->Line < next)) next = other->Line;
  }
  return line >= sc.Line && (next < 0 || line < next);
}

}  // namespace

base::Result<Selection> Catalog::Select(const std::vector<std::string>& texts) const {
  // Held by a shared pointer because the returned predicate outlives this call.
  auto keys = std::make_shared<std::set<std::string>>();
  for (const std::string& text : texts) {
    bool any = false;
    for (const auto& [name, flow] : Flows) {
      for (const FilePtr& f : flow->Files) {
        for (const ScenarioPtr& sc : f->Scenarios) {
          if (atLine(*f, *sc, text) || named(sc->Name, text)) {
            keys->insert(Key(*f, *sc));
            any = true;
          }
        }
      }
    }
    if (!any) {
      std::string t = Lower(text);
      for (const auto& [name, flow] : Flows) {
        for (const FilePtr& f : flow->Files) {
          for (const ScenarioPtr& sc : f->Scenarios) {
            if (Lower(sc->Name).find(t) != std::string::npos) {
              keys->insert(Key(*f, *sc));
              any = true;
            }
          }
        }
      }
    }
    if (!any) {
      return model::Errorf(
          "no scenario is '%s': use its name, a part of it or file:line (morlisk flows lists the "
          "files)",
          text);
    }
  }
  return Selection(
      [keys](const File& f, const Scenario& sc) { return keys->count(Key(f, sc)) > 0; });
}

FlowPtr Flow::Only(const Selection& selection) const {
  auto out = std::make_shared<Flow>();
  out->Name = Name;
  for (const FilePtr& f : Files) {
    std::set<std::string> kept;
    // Walks backwards so that the names a kept scenario depends on are in the set before their
    // turn comes. This counts on dependencies standing earlier in the same file.
    for (auto it = f->Scenarios.rbegin(); it != f->Scenarios.rend(); ++it) {
      const Scenario& sc = **it;
      // An empty selection function chooses nothing.
      if (kept.count(sc.Name) || (selection && selection(*f, sc))) {
        kept.insert(sc.Name);
        kept.insert(sc.Depends.begin(), sc.Depends.end());
      }
    }
    auto copy = std::make_shared<File>(*f);
    copy->Scenarios.clear();
    // A second, forward pass keeps the scenarios in file order.
    for (const ScenarioPtr& sc : f->Scenarios) {
      if (kept.count(sc->Name)) copy->Scenarios.push_back(sc);
    }
    if (!copy->Scenarios.empty()) out->Files.push_back(std::move(copy));
  }
  return out;
}

}  // namespace morlisk::corvinth
