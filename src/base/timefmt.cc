#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

#include "base/format.h"

namespace morlisk::base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar; works in eras of 400
// years so that dates before 1970 need no special case.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil CivilFromDays(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads exactly `n` digits at `*pos`.
bool Digits(std::string_view s, size_t* pos, size_t n, int* out) {
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*pos + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool Expect(std::string_view s, size_t* pos, char a, char b = 0) {
  if (*pos >= s.size() || (s[*pos] != a && (b == 0 || s[*pos] != b))) return false;
  ++*pos;
  return true;
}

struct Parts {
  Civil date;
  int hour, minute, second;
  int64_t nanos;  // within the second
};

// The civil date and clock of `t` in its own offset.
Parts Split(const Time& t) {
  int64_t secs = FloorDiv(t.unix_nanos, kNanosPerSecond) + t.offset_seconds;
  int64_t nanos = t.unix_nanos % kNanosPerSecond;
  if (nanos < 0) nanos += kNanosPerSecond;
  int64_t days = FloorDiv(secs, kSecondsPerDay);
  int64_t rest = secs - days * kSecondsPerDay;
  return Parts{CivilFromDays(days), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
               static_cast<int>(rest % 60), nanos};
}

std::string DateAndClock(const Parts& p, char between) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d%c%02d:%02d:%02d",
                static_cast<long long>(p.date.year), p.date.month, p.date.day, between, p.hour,
                p.minute, p.second);
  return buf;
}

std::string Zone(int32_t offset_seconds) {
  if (offset_seconds == 0) return "Z";
  int64_t minutes = offset_seconds / 60;
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return buf;
}

std::string Rfc3339(const Time& t, bool all_digits) {
  Parts p = Split(t);
  std::string out = DateAndClock(p, 'T');
  if (all_digits || p.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(p.nanos));
    std::string f = frac;
    if (!all_digits) {
      while (f.back() == '0') f.pop_back();
    }
    out += f;
  }
  return out + Zone(t.offset_seconds);
}

// Writes the fraction of v / 10^prec without trailing zeros (nothing when it is zero) in
// front of `buf[*w]` and returns v / 10^prec.
uint64_t FractionDigits(char* buf, int* w, uint64_t v, int prec) {
  bool print = false;
  for (int k = 0; k < prec; ++k) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void IntDigits(char* buf, int* w, uint64_t v) {
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
  return FromUnixNanos(ns.count());
}

Time FromUnixNanos(int64_t ns) { return Time{ns, 0}; }

Time InLocalZone(const Time& t) {
  time_t secs = static_cast<time_t>(FloorDiv(t.unix_nanos, kNanosPerSecond));
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return Time{t.unix_nanos, 0};
  return Time{t.unix_nanos, static_cast<int32_t>(local.tm_gmtoff)};
}

CivilTime Civil(const Time& t) {
  Parts p = Split(t);
  return CivilTime{p.date.year, p.date.month, p.date.day, p.hour, p.minute, p.second, p.nanos};
}

Result<Time> ParseRfc3339(std::string_view s) {
  Error bad = Errorf("cannot parse %q as an RFC 3339 time", s);
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(s, &pos, 4, &year) || !Expect(s, &pos, '-') || !Digits(s, &pos, 2, &month) ||
      !Expect(s, &pos, '-') || !Digits(s, &pos, 2, &day) || !Expect(s, &pos, 'T', 't') ||
      !Digits(s, &pos, 2, &hour) || !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &minute) ||
      !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &second)) {
    return bad;
  }
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++count > 9) return bad;
      nanos = nanos * 10 + (s[pos++] - '0');
    }
    if (count == 0) return bad;
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (Expect(s, &pos, 'Z', 'z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    bool negative = s[pos++] == '-';
    int oh, om;
    if (!Digits(s, &pos, 2, &oh) || !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &om)) return bad;
    if (oh > 23 || om > 59)
      return Errorf("cannot parse %q as an RFC 3339 time: zone out of range", s);
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;

  const char* range = nullptr;
  if (month < 1 || month > 12) {
    range = "month";
  } else if (day < 1 || day > DaysIn(year, month)) {
    range = "day";
  } else if (hour > 23) {
    range = "hour";
  } else if (minute > 59) {
    range = "minute";
  } else if (second > 59) {
    range = "second";
  }
  if (range != nullptr)
    return Errorf("cannot parse %q as an RFC 3339 time: %s out of range", s, range);

  int64_t secs = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                 second - offset;
  // Before 1970 the fraction is taken from the next second up, so that the most negative
  // count of nanoseconds stays reachable.
  if (secs < 0 && nanos > 0) {
    secs += 1;
    nanos -= kNanosPerSecond;
  }
  int64_t unix_nanos;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &unix_nanos) ||
      __builtin_add_overflow(unix_nanos, nanos, &unix_nanos)) {
    return Errorf("time %q is out of range", s);
  }
  return Time{unix_nanos, offset};
}

std::string FormatRfc3339(const Time& t) { return Rfc3339(t, false); }

std::string FormatRfc3339Nano(const Time& t) { return Rfc3339(t, true); }

std::string FormatDateTime(const Time& t) {
  return DateAndClock(Split(Time{t.unix_nanos, 0}), ' ');
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  // Unsigned, so that the most negative duration has a magnitude too.
  uint64_t u = static_cast<uint64_t>(n);
  bool negative = n < 0;
  if (negative) u = -u;

  char buf[32];
  int w = sizeof buf;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec;
    if (u < 1000) {
      prec = 0;
      buf[--w] = 's';
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" in UTF-8.
      buf[--w] = 's';
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 's';
      buf[--w] = 'm';
    }
    u = FractionDigits(buf, &w, u, prec);
    IntDigits(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = FractionDigits(buf, &w, u, 9);
    IntDigits(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      IntDigits(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        IntDigits(buf, &w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  // Made only when needed: most texts are durations.
  auto invalid = [s] { return Errorf("invalid duration %q", s); };
  auto out_of_range = [s] { return Errorf("duration %q is out of range", s); };
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return Duration(0);
  if (rest.empty()) return invalid();

  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!rest.empty()) {
    if (!(rest[0] == '.' || (rest[0] >= '0' && rest[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t k = 0;
    for (; k < rest.size() && rest[k] >= '0' && rest[k] <= '9'; ++k) {
      if (__builtin_mul_overflow(whole, 10, &whole) ||
          __builtin_add_overflow(whole, static_cast<uint64_t>(rest[k] - '0'), &whole)) {
        return out_of_range();
      }
    }
    bool has_whole = k > 0;
    rest.remove_prefix(k);
    // Up to 18 digits of the fraction count; further ones cannot change a whole nanosecond.
    uint64_t frac = 0, scale = 1;
    bool has_frac = false;
    if (!rest.empty() && rest[0] == '.') {
      rest.remove_prefix(1);
      size_t m = 0;
      for (; m < rest.size() && rest[m] >= '0' && rest[m] <= '9'; ++m) {
        if (m < 18) {
          frac = frac * 10 + static_cast<uint64_t>(rest[m] - '0');
          scale *= 10;
        }
      }
      has_frac = m > 0;
      rest.remove_prefix(m);
    }
    if (!has_whole && !has_frac) return invalid();

    size_t u = 0;
    while (u < rest.size() && rest[u] != '.' && !(rest[u] >= '0' && rest[u] <= '9')) ++u;
    std::string_view unit_name = rest.substr(0, u);
    rest.remove_prefix(u);
    uint64_t unit;
    if (unit_name == "ns") {
      unit = 1;
    } else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_name == "ms") {
      unit = 1000000;
    } else if (unit_name == "s") {
      unit = kNanosPerSecond;
    } else if (unit_name == "m") {
      unit = 60 * kNanosPerSecond;
    } else if (unit_name == "h") {
      unit = 3600 * kNanosPerSecond;
    } else {
      return invalid();
    }

    uint64_t v;
    if (__builtin_mul_overflow(whole, unit, &v) || v > kLimit) return out_of_range();
    if (frac > 0) {
      unsigned __int128 part = static_cast<unsigned __int128>(frac) * unit / scale;
      v += static_cast<uint64_t>(part);  // part < unit, and v <= 2^63: no wrap
      if (v > kLimit) return out_of_range();
    }
    if (__builtin_add_overflow(total, v, &total) || total > kLimit) return out_of_range();
  }
  if (negative) return Duration(static_cast<int64_t>(-total));
  if (total > kLimit - 1) return out_of_range();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace morlisk::base
