// printf-like message formatting with the verbs every message of the system uses:
//   %s text, %d whole number, %v plain form of any value (an error: its text), %q a text in
//   double quotes with escapes, %w an error's text (Errorf keeps it as the cause), %g the
//   shortest form of a float, %t a boolean, %x hex, %% a percent sign; widths and the flags
//   "-", "0" and "+" as in %-11s, %5d, %02d.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace morlisk::base {

// One formatting argument. Anything with a member `std::string String() const` is accepted.
class Arg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool, kError, kList };

  Arg(const char* s) : kind_(Kind::kText), text_(s == nullptr ? "" : s) {}
  Arg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  Arg(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}
  Arg(char c) : kind_(Kind::kText), text_(1, c) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I> &&
                                          !std::is_same_v<I, bool> && !std::is_same_v<I, char>,
                                      int> = 0>
  Arg(I i) : kind_(Kind::kSigned), i_(static_cast<int64_t>(i)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_unsigned_v<I> &&
                                          !std::is_same_v<I, bool>,
                                      int> = 0>
  Arg(I u) : kind_(Kind::kUnsigned), u_(static_cast<uint64_t>(u)) {}
  Arg(double d) : kind_(Kind::kFloat), d_(d) {}
  Arg(float d) : kind_(Kind::kFloat), d_(d) {}
  Arg(const Error& e) : kind_(Kind::kError), text_(e.Text()), err_(e) {}
  Arg(const std::vector<std::string>& list) : kind_(Kind::kList), list_(list) {}
  template <class T, std::enable_if_t<std::is_convertible_v<decltype(std::declval<const T&>().String()),
                                                            std::string>,
                                      int> = 0>
  Arg(const T& v) : kind_(Kind::kText), text_(v.String()) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const std::optional<Error>& err() const { return err_; }
  const std::vector<std::string>& list() const { return list_; }

 private:
  Kind kind_;
  std::string text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::optional<Error> err_;
  std::vector<std::string> list_;
};

std::string FormatArgs(std::string_view format, const std::vector<Arg>& args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return FormatArgs(format, std::vector<Arg>{Arg(args)...});
}

// An Error whose text is the formatted message; the argument of the first %w stays attached
// as its cause.
Error ErrorfArgs(std::string_view format, const std::vector<Arg>& args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfArgs(format, std::vector<Arg>{Arg(args)...});
}

// A text in double quotes with the escapes of %q.
std::string Quote(std::string_view s);

// The shortest decimal form of a float, with an exponent from 10^exp_limit up: 6 gives the %g
// and %v form, 21 the form JSON writers use.
std::string FormatFloat(double d, int exp_limit = 21);
// FormatFloat of a single-precision value: the shortest digits that read back to the same
// float, fewer than those of the same value widened to a double (0.1f gives "0.1").
std::string FormatFloat32(float f, int exp_limit = 21);

// The keys of a text-keyed map in byte order.
template <class V, class C>
std::vector<std::string> SortedKeys(const std::map<std::string, V, C>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

}  // namespace morlisk::base
