/*
 * Formats a diagnostic as one line and lists the steps of a scenario or of a whole file by
 * pointer, the file's list being joined from those of its scenarios.
 */
#include "corvinth/file.h"

#include "base/format.h"

namespace morlisk::corvinth {

std::string Diagnostic::String() const {
  return base::Format("%s:%d: %s: %s", File, Line, Warning ? "warning" : "error", Msg);
}

std::vector<const Step*> Scenario::Steps() const {
  std::vector<const Step*> steps;
  for (const Stage& stage : Stages) {
    for (const Step& s : stage.Setup) steps.push_back(&s);
    if (stage.When) steps.push_back(&*stage.When);
    for (const Step& s : stage.Thens) steps.push_back(&s);
  }
  return steps;
}

// The pointers hold only while this file and its scenarios live unchanged.
std::vector<const Step*> File::steps() const {
  std::vector<const Step*> steps;
  for (const Step& s : BeforeFlow) steps.push_back(&s);
  for (const Step& s : BeforeScenario) steps.push_back(&s);
  for (const auto& scenario : Scenarios) {
    for (const Step* s : scenario->Steps()) steps.push_back(s);
  }
  return steps;
}

}  // namespace morlisk::corvinth
