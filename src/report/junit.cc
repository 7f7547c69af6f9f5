/*
 * Turns the result of a run into an XML report with one suite per flow and writes it to a file.
 * Suites appear in the order in which their flows are first met, even when the cases of several
 * flows alternate. The counts and times are summed while the cases are added and put on the suites
 * afterwards.
 */
#include "base/files.h"
#include "report/view.h"
#include "report/xml.h"

namespace morlisk::report {

std::string junit(const runner::Result& result) {
  XmlElement root{"testsuites",
                  {{"tests", std::to_string(result.Cases.size())},
                   {"failures", std::to_string(result.Failed)}},
                  "",
                  {}};
  struct Suite {
    int tests = 0, failures = 0;
    base::Duration time{0};
  };
  // Runs parallel to root.children: the same index means the same flow, so both must grow
  // together.
  std::vector<Suite> sums;
  // Returns an index and not a reference, since a later push_back may move the elements.
  auto suiteOf = [&](const std::string& flow) -> size_t {
    for (size_t i = 0; i < root.children.size(); ++i) {
      // Relies on the name being the first attribute; the totals are appended behind it.
      if (root.children[i].attrs[0].second == flow) return i;
    }
    root.children.push_back({"testsuite", {{"name", flow}}, "", {}});
    sums.emplace_back();
    return root.children.size() - 1;
  };
  for (const runner::Case& c : result.Cases) {
    size_t i = suiteOf(c.Flow);
    XmlElement tc{"testcase",
                  {{"name", c.Name}, {"classname", c.Flow}, {"file", c.File},
                   {"time", seconds(c.Duration)}},
                  "",
                  {}};
    if (!c.Failures.empty()) {
      tc.children.push_back(
          {"failure", {{"message", c.Failures[0]}}, base::Join(c.Failures, "\n"), {}});
      ++sums[i].failures;
    }
    ++sums[i].tests;
    sums[i].time += c.Duration;
    root.children[i].children.push_back(std::move(tc));
  }
  for (size_t i = 0; i < root.children.size(); ++i) {
    auto& attrs = root.children[i].attrs;
    attrs.emplace_back("tests", std::to_string(sums[i].tests));
    attrs.emplace_back("failures", std::to_string(sums[i].failures));
    attrs.emplace_back("time", seconds(sums[i].time));
  }
  return WriteXml(root);
}

base::Result<void> WriteJUnit(const std::string& path, const runner::Result& result) {
  std::string dir = base::DirName(path);
  // A bare file name has no directory to create.
  if (dir != "." && !dir.empty()) TRY(base::MakeDirs(dir, 0755));
  return base::WriteFileAtomic(path, junit(result), 0644);
}

}  // namespace morlisk::report
