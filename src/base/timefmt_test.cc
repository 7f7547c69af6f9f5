#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/format.h"

namespace morlisk::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kSec = 1000000000;

TEST(Rfc3339Test, ParsesKnownInstants) {
  struct Case {
    std::string in;
    int64_t unix_nanos;
    int32_t offset;
    std::string formatted, nano;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000000Z"},
      {"2006-01-02T15:04:05Z", 1136214245 * kSec, 0, "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.000000000Z"},
      {"2006-01-02t15:04:05z", 1136214245 * kSec, 0, "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.000000000Z"},
      {"2006-01-02T15:04:05.5+07:00", 1136189045 * kSec + 500000000, 7 * 3600,
       "2006-01-02T15:04:05.5+07:00", "2006-01-02T15:04:05.500000000+07:00"},
      {"2006-01-02T15:04:05.123456789-05:30", 1136234045 * kSec + 123456789, -(5 * 3600 + 1800),
       "2006-01-02T15:04:05.123456789-05:30", "2006-01-02T15:04:05.123456789-05:30"},
      {"2024-03-10T01:02:03.120+00:00", 1710032523 * kSec + 120000000, 0, "2024-03-10T01:02:03.12Z",
       "2024-03-10T01:02:03.120000000Z"},
      // Before 1970 the fraction still counts forward from the whole second.
      {"1969-12-31T23:59:59.5Z", -500000000, 0, "1969-12-31T23:59:59.5Z",
       "1969-12-31T23:59:59.500000000Z"},
      {"1900-01-01T00:00:00Z", -2208988800 * kSec, 0, "1900-01-01T00:00:00Z",
       "1900-01-01T00:00:00.000000000Z"},
      // Leap days: 2000 and 2024 have one, 1900 has none.
      {"2000-02-29T12:00:00Z", 951825600 * kSec, 0, "2000-02-29T12:00:00Z",
       "2000-02-29T12:00:00.000000000Z"},
      {"2024-02-29T00:00:00Z", 1709164800 * kSec, 0, "2024-02-29T00:00:00Z",
       "2024-02-29T00:00:00.000000000Z"},
      {"2000-03-01T00:00:00+01:00", 951865200 * kSec, 3600, "2000-03-01T00:00:00+01:00",
       "2000-03-01T00:00:00.000000000+01:00"},
      // The limits of a 64-bit count of nanoseconds.
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max(), 0,
       "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<int64_t>::min(), 0,
       "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRfc3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->unix_nanos, c.unix_nanos) << c.in;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.in;
    EXPECT_EQ(FormatRfc3339(*t), c.formatted) << c.in;
    EXPECT_EQ(FormatRfc3339Nano(*t), c.nano) << c.in;
    EXPECT_EQ(ParseRfc3339(c.formatted)->unix_nanos, c.unix_nanos) << c.in;
    EXPECT_EQ(ParseRfc3339(c.nano)->unix_nanos, c.unix_nanos) << c.in;
  }
}

TEST(Rfc3339Test, AgreesWithTheCalendarOverCenturies) {
  // gmtime_r works in UTC and so does not depend on the machine's zone.
  for (int64_t day = -106751; day <= 106750; day += 7) {
    int64_t secs = day * 86400 + (day % 86400 + 86400) % 86400;
    time_t tt = static_cast<time_t>(secs);
    struct tm tm;
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    std::string want = Format("%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    Time t = FromUnixNanos(secs * kSec);
    ASSERT_EQ(FormatRfc3339(t), want);
    ASSERT_EQ(ParseRfc3339(want)->unix_nanos, t.unix_nanos);
  }
}

TEST(Rfc3339Test, Refusals) {
  struct Case {
    std::string in, why;
  };
  const Case cases[] = {
      {"", ""},
      {"2006-01-02", ""},
      {"2006-01-02 15:04:05Z", ""},
      {"2006-01-02T15:04:05", ""},
      {"2006-01-02T15:04:05.Z", ""},
      {"2006-01-02T15:04:05.1234567890Z", ""},
      {"2006-01-02T15:04:05+0700", ""},
      {"2006-01-02T15:04:05Zjunk", ""},
      {"06-01-02T15:04:05Z", ""},
      {"2006-1-02T15:04:05Z", ""},
      {"2006-13-02T15:04:05Z", ": month out of range"},
      {"2006-00-02T15:04:05Z", ": month out of range"},
      {"2023-02-29T00:00:00Z", ": day out of range"},
      {"1900-02-29T00:00:00Z", ": day out of range"},
      {"2006-04-31T00:00:00Z", ": day out of range"},
      {"2006-01-02T24:00:00Z", ": hour out of range"},
      {"2006-01-02T15:60:00Z", ": minute out of range"},
      {"2006-01-02T15:04:60Z", ": second out of range"},
      {"2006-01-02T15:04:05+24:00", ": zone out of range"},
  };
  for (const Case& c : cases) {
    auto t = ParseRfc3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().Text(), "cannot parse " + Quote(c.in) + " as an RFC 3339 time" + c.why);
  }
  for (std::string in : {"2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z",
                         "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto t = ParseRfc3339(in);
    ASSERT_FALSE(t.ok()) << in;
    EXPECT_EQ(t.error().Text(), "time " + Quote(in) + " is out of range");
  }
}

TEST(Rfc3339Test, DateTimeIsWrittenInUtc) {
  Time t = ParseRfc3339("2006-01-02T15:04:05.9+07:00").value();
  EXPECT_EQ(FormatDateTime(t), "2006-01-02 08:04:05");
  EXPECT_EQ(FormatDateTime(FromUnixNanos(-1)), "1969-12-31 23:59:59");
  // Equality and order follow the instant, whatever the offset.
  EXPECT_EQ(t, ParseRfc3339("2006-01-02T08:04:05.9Z").value());
  EXPECT_LT(t, ParseRfc3339("2006-01-02T08:04:06Z").value());
}

TEST(Rfc3339Test, NowIsInUtcAndNearTheSystemClock) {
  Time before = FromUnixNanos(
      std::chrono::duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count());
  Time now = Now();
  EXPECT_EQ(now.offset_seconds, 0);
  EXPECT_FALSE(now < before);
}

TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    std::string want;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(250), "250ms"},
      {nanoseconds(2200000), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(30), "30s"},
      {seconds(90), "1m30s"},
      {minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {hours(720), "720h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {minutes(4) + seconds(5) + milliseconds(1), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    Duration want;
  };
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", nanoseconds(52763797000)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036s854ms775us807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775.808us", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

TEST(DurationTest, FormattedDurationsParseBack) {
  for (int64_t n : {int64_t{1}, int64_t{1100}, int64_t{2200000}, int64_t{3300000000},
                    int64_t{5 * 3600 + 6 * 60 + 7} * kSec + 1000000, int64_t{-90} * kSec,
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(ParseDuration(FormatDuration(nanoseconds(n)))->count(), n);
  }
}

TEST(DurationTest, Refusals) {
  const std::string invalid[] = {"",
                                 "3",
                                 "-",
                                 "+",
                                 "s",
                                 ".",
                                 "-.",
                                 ".s",
                                 "+.s",
                                 "1d",
                                 "1.5",
                                 "5 s",
                                 " 5s",
                                 "1h-2m",
                                 "\x85\x85",
                                 "\xff"
                                 "ff",
                                 "hello \xff"
                                 "ff world",
                                 "1S",
                                 "1sec",
                                 "0x10s"};
  for (const std::string& in : invalid) {
    auto d = ParseDuration(in);
    ASSERT_FALSE(d.ok()) << in;
    EXPECT_EQ(d.error().Text(), "invalid duration " + Quote(in));
  }
  const std::string too_large[] = {
      "9223372036854775808ns",    "-9223372036854775809ns",   "9223372036854775.808us",  "3000000h",
      "99999999999999999999999s", "2562047h47m16.854775808s", "9223372036854775807ns1ns"};
  for (const std::string& in : too_large) {
    auto d = ParseDuration(in);
    ASSERT_FALSE(d.ok()) << in;
    EXPECT_EQ(d.error().Text(), "duration " + Quote(in) + " is out of range");
  }
}

}  // namespace
}  // namespace morlisk::base

namespace morlisk::base {
namespace {

TEST(CivilTest, SplitsInTheTimesOwnOffsetAndTheLocalZone) {
  // 2027-03-03T09:05:07.004+01:00
  Time t{1804061107004000000, 3600};
  CivilTime c = Civil(t);
  EXPECT_EQ(c.year, 2027);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 3);
  EXPECT_EQ(c.hour, 9);
  EXPECT_EQ(c.minute, 5);
  EXPECT_EQ(c.second, 7);
  EXPECT_EQ(c.nanos, 4000000);
  EXPECT_EQ(FormatRfc3339(t), "2027-03-03T09:05:07.004+01:00");

  const char* saved = std::getenv("TZ");
  std::string old = saved ? saved : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EXPECT_EQ(InLocalZone(Time{t.unix_nanos, 0}).offset_seconds, 3600);
  EXPECT_EQ(InLocalZone(Time{1814000000000000000, 0}).offset_seconds, 7200);  // in summer
  if (saved) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace morlisk::base
