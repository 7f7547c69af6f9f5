// The scenario file parser: the text of one .corvinth file into a File record and its
// diagnostics. Parsing never stops at a problem and never fails as a whole; a file with errors
// still yields its scenarios, so that the sound ones can run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvinth/file.h"

namespace morlisk::corvinth {

struct ParseOptions {
  // The folder that every data file named by 'from' must lie in, links resolved (the
  // workspace folder). Empty: the folder of the scenario file.
  std::string root;
};

// Always gives a File. The diagnostics are in the order found, repeats merged.
std::pair<File, std::vector<Diagnostic>> Parse(std::string_view path, std::string_view text,
                                               const ParseOptions& options = {});

// Reads and parses the file at `path`, which must lie inside `root` (links resolved) when one
// is given. When it cannot be read: no File and one error at line 0.
std::pair<std::optional<File>, std::vector<Diagnostic>> ParseFile(const std::string& path,
                                                                  const ParseOptions& options = {});

// Merges repeats: a later diagnostic with the same line, severity and message is dropped, and
// the kept one belongs to no single Examples row when their rows differ.
std::vector<Diagnostic> distinct(std::vector<Diagnostic> diags);

}  // namespace morlisk::corvinth
