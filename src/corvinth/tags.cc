/*
 * Turns the tags that the parser has collected into settings of the file and of each scenario, and
 * reports the ones that do not fit. fileTags reads file.Tags, which releaseTags fills, and works
 * out flow name, timeout, settle time and reset mode. scenarioTags starts each scenario from those
 * results and lets its own tags override them, so it has to run after fileTags. dependencies reads
 * the Depends lists that scenarioTags builds, so it comes last. Errors go through errAt and do not
 * end a pass; row_ is set to the row being worked on and put back to -1 when a pass ends.
 */
#include <re2/re2.h>

#include <set>

#include "base/format.h"
#include "corvinth/parse_state.h"
#include "corvinth/text.h"

namespace morlisk::corvinth {
namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(10);
constexpr Duration kDefaultSettle = std::chrono::seconds(2);

// Letters, digits, spaces, '.', '_' and '-', starting with a letter or digit, at most 100
// characters. Names in ASCII are checked by hand; others by a pattern of the same classes.
bool FlowName(std::string_view name) {
  static const re2::RE2& flow_name = *Compile(R"re(^[\pL\pN][\pL\pN ._-]*$)re");
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  bool ascii = true;
  size_t runes = 0;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the limit is
    // in characters: "é" is two bytes and adds one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++runes;
  }
  if (name.empty() || runes > 100) return false;
  if (!ascii) return Match(flow_name, name);
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != ' ' && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

// Tags found outside section 0 give one error, at the first of them, however many are pending. The
// list is emptied in both cases, so no tag is handled twice.
void parser::releaseTags() {
  if (pending_.empty()) return;
  if (section_ == 0) {
    for (Tag& t : pending_) file.Tags.push_back(std::move(t));
  } else {
    errAt(pending_.front().Line,
          base::Format("tag @%s must be directly above a 'Scenario:' line", pending_.front().Name));
  }
  pending_.clear();
}

// A valid result is above zero, so 0 can stand for failure; fileTags relies on this when it puts
// in the default timeout.
Duration parser::duration(const Tag& tag) {
  auto d = base::ParseDuration(tag.Arg);
  if (d.ok() && d->count() > 0) return *d;
  errAt(tag.Line,
        base::Format("@%s('%s'): expected a duration like '15s' or '1m'", tag.Name, tag.Arg));
  return Duration(0);
}

// Zero is a valid settle time but not a valid timeout, so it is accepted here before duration
// would refuse it. Unreadable and negative values go on to duration, which reports them.
Duration parser::settle(const Tag& tag) {
  auto d = base::ParseDuration(tag.Arg);
  if (d.ok() && d->count() == 0) return Duration(0);
  return duration(tag);
}

void parser::fileTags() {
  row_ = 0;
  // Points into file.Tags, which must not grow or shrink while these pointers are in use.
  std::vector<const Tag*> flows;
  for (const Tag& tag : file.Tags) {
    if (tag.Name == "flow") {
      flows.push_back(&tag);
    } else if (tag.Name == "reset") {
      // Both flags are assigned each time, so the last @reset of the file decides.
      file.Reset = tag.Arg.empty();
      file.ResetFlow = tag.Arg == "flow";
      if (!file.Reset && !file.ResetFlow) {
        errAt(
            tag.Line,
            base::Format("@reset('%s'): use @reset, before every scenario, or @reset('flow'), once",
                         tag.Arg));
      }
    } else if (tag.Name == "settle") {
      file.Settle = settle(tag);
      // Settle may be 0 on purpose, so a separate flag has to tell "given as 0" from "not given";
      // without it the default of 2 seconds would replace an explicit zero.
      file.Fixed = true;
    } else if (tag.Name == "timeout") {
      file.Timeout = duration(tag);
    } else {
      errAt(tag.Line,
            base::Format("unknown file tag @%s (supported: @flow, @timeout, @settle, @reset)",
                         tag.Name));
    }
  }
  if (flows.empty()) {
    errAt(1, "missing @flow('name') at the top of the file");
  } else if (flows.size() > 1) {
    errAt(flows[1]->Line, "only one @flow per file");
  } else {
    std::string name(Trim(flows[0]->Arg));
    if (name.empty()) {
      errAt(flows[0]->Line, "@flow needs a name: @flow('checkout')");
    } else {
      // The name is stored before it is checked, so file.Flow is filled even when the name is
      // reported as invalid.
      file.Flow = name;
      if (!FlowName(name)) {
        errAt(flows[0]->Line,
              base::Format("invalid flow name '%s' (letters, digits, spaces, '.', '_' and '-', "
                           "starting with a letter or digit)",
                           name));
      }
    }
  }
  if (file.Timeout.count() == 0) file.Timeout = kDefaultTimeout;
  if (!file.Fixed) file.Settle = kDefaultSettle;
  row_ = -1;
}

void parser::scenarioTags() {
  for (Scenario& sc : scenarios) {
    row_ = sc.Row;
    sc.Timeout = file.Timeout;
    sc.Settle = file.Settle;
    sc.Fixed = file.Fixed;
    sc.Reset = file.Reset;
    for (const Tag& tag : sc.Tags) {
      if (tag.Name == "flow") {
        errAt(tag.Line, "@flow belongs at the top of the file, not on a scenario");
      } else if (tag.Name == "reset") {
        sc.Reset = true;
        if (!tag.Arg.empty()) {
          errAt(tag.Line, base::Format("@reset('%s') belongs at the top of the file", tag.Arg));
        }
      } else if (tag.Name == "settle") {
        sc.Settle = settle(tag);
        sc.Fixed = true;
      } else if (tag.Name == "depends") {
        // Kept exactly as written; dependencies compares it with scenario names byte for byte.
        sc.Depends.push_back(tag.Arg);
      } else if (tag.Name == "timeout") {
        sc.Timeout = duration(tag);
      } else {
        errAt(tag.Line, base::Format("unknown scenario tag @%s (supported: @timeout, @settle, "
                                     "@reset, @depends)",
                                     tag.Name));
      }
    }
  }
  row_ = -1;
}

void parser::dependencies() {
  std::set<std::string> seen;
  for (const Scenario& sc : scenarios) {
    row_ = sc.Row;
    for (const std::string& dep : sc.Depends) {
      if (!seen.count(dep)) {
        errAt(sc.Line,
              base::Format(
                  "@depends('%s'): there is no scenario with this name above, in this file", dep));
      }
    }
    // Added only after the scenario's own @depends are checked, so a scenario that names itself or
    // a later one is reported.
    seen.insert(sc.Name);
  }
  row_ = -1;
}

}  // namespace morlisk::corvinth
