// Times in RFC 3339 and durations in the system's written form ("1m30s", "1.5s", "250ms").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace morlisk::base {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::system_clock;

// A point in time with its offset from UTC as written.
struct Time {
  int64_t unix_nanos = 0;      // since 1970-01-01T00:00:00Z
  int32_t offset_seconds = 0;  // offset of the zone it is written in
  bool operator==(const Time& o) const { return unix_nanos == o.unix_nanos; }
  bool operator<(const Time& o) const { return unix_nanos < o.unix_nanos; }
};

Time Now();
Time FromUnixNanos(int64_t ns);
// The same instant written in the process's local zone (the offset that zone has then).
Time InLocalZone(const Time& t);

// The date and clock of a time in its own offset.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;  // within the second
};
CivilTime Civil(const Time& t);
// Parses "2006-01-02T15:04:05Z", with an optional fraction of up to 9 digits and an offset
// ("Z", "z", "+02:00"); a lower-case "t" is accepted.
Result<Time> ParseRfc3339(std::string_view s);
// Writes in the time's own offset ("Z" for UTC), with the fraction of the nanoseconds
// without trailing zeros (none when they are 0).
std::string FormatRfc3339(const Time& t);
// The same with the fraction always 9 digits.
std::string FormatRfc3339Nano(const Time& t);
// Local-independent UTC date and clock "2006-01-02 15:04:05".
std::string FormatDateTime(const Time& t);

// Writes like "1h2m3.5s", "1m30s", "1.5s", "250ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);
// Parses a sequence of decimal numbers with units ns, us, µs, ms, s, m, h and an optional
// sign ("1h30m", "1.5s", "-2m"); "0" alone is allowed. Fails on overflow and bad input with
// "invalid duration %q" / "duration %q is out of range".
Result<Duration> ParseDuration(std::string_view s);

}  // namespace morlisk::base
