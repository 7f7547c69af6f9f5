// The instruction grammar: one instruction text (without its keyword) into one Step. The
// suffixes come off the end of the line, the sixteen forms are tried in a fixed order, and the
// reader of the first that matches fills the step; then the body and the data file rules.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "corvinth/multiline.h"
#include "corvinth/step.h"

namespace morlisk::corvinth {

// The step of one instruction, complete but for Text, the folder of File and the content of
// a data file, which the parser adds.
base::Result<Step> parseInstruction(std::string_view text, int role, int line);
// The same into `step`, a fresh Step; on an error the step is left half filled. `tail_word` is
// the position of the first tail word of `text` (see cutTail) where the caller knows it.
base::Result<void> parseInstruction(std::string_view text, int role, int line, Step& step,
                                    int tail_word = kTailUnknown);

// The count suffix ("exactly 2 times"): sets Min and Max and gives the text without it (a view
// into `text`).
base::Result<std::string_view> readTimes(Step& step, std::string_view text);
// The data file rules; changes nothing.
base::Result<void> checkFile(const Step& step);
// The body forms: raw, exactly, a variable with its changes, or JSON.
base::Result<void> readBody(Step& step, std::string_view text);
base::Result<void> readRaw(Step& step, std::string_view text);
// The trimmed rest and true when the trimmed text begins with `w` and white space.
std::pair<std::string, bool> word(std::string_view text, std::string_view w);

// The Kafka mock, read whole: "Mock on (topic) ... outputs to (topic) with {...}".
base::Result<Step> parseKafkaMock(std::string_view text, int role, int line);

// The words of a Redis command: blanks separate, single or double quotes keep text together.
base::Result<std::vector<std::string>> splitArgs(std::string_view text);
// A positive duration, also as a whole number of days ("30d").
base::Result<Duration> longDuration(std::string_view text);
// Whether a data file name is relative (backslashes read as slashes).
bool relative(std::string_view name);

// The forms in the order they are tried, for the test that holds each form's quick reader to
// its pattern: how many there are, and one form on a text by its quick reader (`quick`) or by
// its pattern: 1 and the groups when it matches, 0 when not, -1 when the form has no quick
// reader or leaves the text to its pattern.
size_t formCount();
int readForm(size_t slot, std::string_view text, bool quick, std::vector<std::string>* groups);

// The labels of a metric check, name="value" pairs apart by commas and blanks (the text
// between the braces, without the blanks at its ends), into `labels`. Read by hand, or with
// `by_pattern` by the pattern that the hand reading follows, for the test that keeps them alike.
base::Result<void> readLabels(std::string_view text, std::map<std::string, std::string>& labels,
                              bool by_pattern = false);

// The HTTP methods in the order the messages list them.
const std::vector<std::string>& httpMethods();

}  // namespace morlisk::corvinth
