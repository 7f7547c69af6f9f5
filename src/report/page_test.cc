/*
 * Writes whole pages into a temporary folder and looks at them from outside: byte for byte against
 * a golden file, through a Python script that parses the HTML, and by searching the text for
 * single pieces. The fixture gives each test its own folder and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.h"
#include "base/golden.h"
#include "base/process.h"
#include "report/fixture_test.h"
#include "report/view.h"

namespace morlisk::report {
namespace {

const std::string kData = MORLISK_TESTDATA;

// The time is fixed so that the golden page comes out the same on each run, and the workspace name
// holds markup characters so that the page has to escape them.
Meta SampleMeta() {
  return Meta{"shop <&>", base::Time{1804061107004000000, 3600},
              {{"shop", {{"orders", "real"}, {"stock", "mock"}}}, {"pay", {{"bank", "mock"}}}}};
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("report-page");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Runs a checker script of testdata with python3 and gives what it prints.
  std::string Check(const std::string& script, const std::vector<std::string>& args) {
    // The interpreter and the script come first, then the arguments, as the script expects them on
    // its command line.
    std::vector<std::string> argv = {"/usr/bin/python3", kData + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Tool(argv);
  }

  std::string dir_;
};

TEST_F(PageTest, MatchesTheGoldenFile) {
  // Two folder levels are missing, so Write has to make both; the mode of the upper one is checked
  // below.
  std::string path = dir_ + "/deeper/folder/report.html";
  ASSERT_TRUE(Write(path, testing::Sample(), SampleMeta()).ok());
  auto html = base::ReadFile(path);
  ASSERT_TRUE(html.ok());
  base::ExpectGolden(kData + "/report.golden.html", *html);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_ + "/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(PageTest, AnHtmlParserReadsMarkupInTheRunAsText) {
  std::string path = dir_ + "/report.html";
  ASSERT_TRUE(Write(path, testing::Sample(), SampleMeta()).ok());
  std::string seen = Check("check_page.py", {path});
  EXPECT_EQ(seen.find("SCRIPT"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("HANDLER"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("ADDRESS"), std::string::npos) << seen;
  EXPECT_NE(seen.find("title 'Morlisk \xE2\x80\x94 2/4 passed'"), std::string::npos) << seen;
  // The script reports text after parsing, so the name shows its real angle brackets and quotes
  // although the page holds them escaped. The failed case is expected open, the passed one closed.
  EXPECT_NE(seen.find("case s2 open 'payment <b>is</b> \"refused\" & logged'"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("case s1 closed 'an order is shown'"), std::string::npos) << seen;
  EXPECT_NE(seen.find("pre '{\"error\":\"<script>alert(1)</script>\"}'"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("pre 'ERROR charge failed\\n<stack>'"), std::string::npos) << seen;
}

TEST_F(PageTest, AnEmptyRunShowsTheTilesOnly) {
  View v = Build(runner::Result{}, Meta{"w", base::Time{0, 0}, {}});
  auto html = page(v);
  ASSERT_TRUE(html.ok()) << html.error().Text();
  EXPECT_NE(html->find("<title>Morlisk \xE2\x80\x94 0/0 passed</title>"), std::string::npos);
  EXPECT_NE(html->find("Scenarios"), std::string::npos);
  // Without cases Build makes no flow, and so the page has no section.
  EXPECT_EQ(html->find("<section"), std::string::npos);
  // Zero failures select the class "muted" for the number; one or more would select "fail".
  EXPECT_NE(html->find("class=\"number muted\">0<"), std::string::npos);
  EXPECT_EQ(v.Icon, "") << "the caller's view keeps no icon";
}

TEST_F(PageTest, WritingFailsWhereTheFolderCannotBeMade) {
  // A regular file stands where the folder should be, so MakeDirs fails and writeHTML returns
  // before it tries to write the page.
  ASSERT_TRUE(base::WriteFile(dir_ + "/file", "x").ok());
  auto r = Write(dir_ + "/file/report.html", testing::Sample(), SampleMeta());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(base::Exists(dir_ + "/file/report.html"));
}

}  // namespace
}  // namespace morlisk::report
