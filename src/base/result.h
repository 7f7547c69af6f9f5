// Result<T>: a value or an Error, the return type of every function that can fail.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace morlisk::base {

// The constructors are implicit, so a function can return either a plain value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Takes what T can be built from, such as a literal for Result<std::string>. T, Error and Result
  // are excluded so that they reach their own constructors; a non-const Result would otherwise
  // match here better than the copy constructor.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(const Error& err) : v_(std::in_place_index<1>, err) {}
  Result(Error&& err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first. With NDEBUG the assert is gone and std::get throws std::bad_variant_access
  // on an error.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Moves the value out, which makes move-only types usable.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  // Accessed by index: 0 is the value, 1 the error.
  std::variant<T, Error> v_;
};

// There is no value to hold, so success is the absence of an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(const Error& err) : err_(err) {}
  Result(Error&& err) : err_(std::move(err)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace morlisk::base

#define MORLISK_CONCAT_INNER(a, b) a##b
#define MORLISK_CONCAT(a, b) MORLISK_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the calling function.
#define TRY(expr)                                       \
  do {                                                  \
    auto&& morlisk_try_result = (expr);                 \
    if (!morlisk_try_result.ok()) return morlisk_try_result.error(); \
  } while (0)

// Declares or assigns `lhs` from the value of `expr` (a Result), or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(MORLISK_CONCAT(morlisk_result_, __LINE__), lhs, expr)
// Not wrapped in a block, since a variable declared by `lhs` must stay visible afterwards. It is
// several statements, so it needs braces under an if.
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.error();          \
  lhs = std::move(tmp).value()
