/*
 * Checks the JUnit text of a run result in steps of growing realism: the exact string for an empty
 * result, a golden file for the shared sample, and a file on disk that xmllint holds against a
 * schema and a Python script reads back. The sample is changed in place before each use, so the
 * expected texts here belong to the changed copy and not to the sample as other tests see it.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/golden.h"
#include "base/process.h"
#include "report/fixture_test.h"
#include "report/view.h"

namespace morlisk::report {
namespace {

const std::string kData = MORLISK_TESTDATA;

TEST(JUnitTest, AnEmptyResult) {
  EXPECT_EQ(junit(runner::Result{}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"0\" "
            "failures=\"0\"></testsuites>\n");
}

TEST(JUnitTest, OneSuitePerFlowInTheOrderOfFirstCases) {
  runner::Result r = testing::Sample();
  r.Failed = 7;  // the root carries the result's own count
  base::ExpectGolden(kData + "/junit.golden.xml", junit(r));
}

TEST(JUnitTest, BuildServersReadTheFile) {
  auto dir = base::MakeTempDir("junit");
  ASSERT_TRUE(dir.ok());
  // The folder "out" does not exist yet in the new temporary directory, so WriteJUnit has to make
  // it.
  std::string path = *dir + "/out/junit.xml";
  runner::Result r = testing::Sample();
  r.Cases[0].Failures = {};
  // A tab may stand in XML but U+0001 may not, so the reader must give the tab back unchanged and
  // U+FFFD in place of the control character.
  r.Cases[3].Name = std::string("tab\tand \x01 control");
  // 2999.6 ms, which rounds up to "3.000". With the other case of 'pay' the suite adds up to 61.25
  // + 2.9996 = 64.2496 s, shown as 64.250.
  r.Cases[3].Duration = base::Duration(2999600000);
  ASSERT_TRUE(WriteJUnit(path, r).ok());
  testing::Tool({"xmllint", "--noout", "--schema", kData + "/junit.xsd", path});
  std::string read =
      testing::Tool({"/usr/bin/python3", kData + "/check_junit.py", path, kData + "/junit.xsd"});
  EXPECT_EQ(read,
            "suites tests=4 failures=2\n"
            "suite 'shop' tests=2 failures=0 time=1.750\n"
            "  case 'an order is shown' classname='shop' file='scenarios/orders.corvinth' "
            "time=1.500\n"
            "  case 'an order is listed' classname='shop' file='scenarios/orders.corvinth' "
            "time=0.250\n"
            "suite 'pay' tests=2 failures=2 time=64.250\n"
            "  case 'payment <b>is</b> \"refused\" & logged' classname='pay' "
            "file='scenarios/pay.corvinth' time=61.250\n"
            "    failure message='line 14: expected 402 (got 500)' text='line 14: expected 402 "
            "(got 500)\\nline 15: no message on (payments)'\n"
            "  case 'tab\\tand \xEF\xBF\xBD control' classname='pay' file='scenarios/refund.corvinth' "
            "time=3.000\n"
            "    failure message=\"not run: it depends on 'payment is refused', which failed\" "
            "text=\"not run: it depends on 'payment is refused', which failed\\nsecond line\\nof "
            "a long failure\"\n");
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace morlisk::report
