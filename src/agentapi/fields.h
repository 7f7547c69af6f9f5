// Reading and writing protocol records as JSON through small per-record field lists: each
// record states its keys, the member behind each key and when the key is left out, and the
// generic code below does the rest. A record R takes part by specialising Fields<R>:
//
//   template <> struct Fields<Stub> {
//     static constexpr auto kList = std::make_tuple(
//         F("method", &Stub::Method), F("headers", &Stub::Headers, Omit::kEmpty),
//         F<AsBase64>("raw", &Stub::Raw, Omit::kAbsent));
//   };
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "json/value.h"

namespace morlisk::agentapi {

// When a key is left out of the written object.
enum class Omit {
  kNever,   // always written; an unfilled list or map (std::optional) is written as null
  kEmpty,   // left out when false, 0, empty text, empty list or map, or an absent value
  kAbsent,  // left out when the std::optional holds nothing
};

template <class T>
struct Fields;  // specialised for every record

// Whether T has a field list.
template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Fields<T>::kList)>> : std::true_type {};

namespace fields_internal {

inline std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

inline std::string_view Article(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull:
      return "null";
    case json::Value::Type::kBool:
      return "a boolean";
    case json::Value::Type::kNumber:
      return "a number";
    case json::Value::Type::kString:
      return "a string";
    case json::Value::Type::kArray:
      return "an array";
    case json::Value::Type::kObject:
      return "an object";
  }
  return "a value";
}

inline base::Error Mismatch(const std::string& path, const json::Value& got,
                            std::string_view want) {
  if (path.empty()) {
    return base::Errorf("the JSON text holds %s where %s was expected", Article(got), want);
  }
  return base::Errorf("'%s' holds %s where %s was expected", path, Article(got), want);
}

// A member whose key equals `key` but for the case of ASCII letters, as readers of other
// writers' JSON accept it; the exact key is looked up first.
inline const json::Value* FindFolded(const json::Value& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  for (const auto& [k, v] : j.as_object()) {
    if (base::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

}  // namespace fields_internal

// How one C++ type travels: Encode, Decode (null leaves the zero value) and Empty.
template <class M, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static json::Value Encode(const std::string& v) { return json::Value(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static base::Result<void> Decode(const json::Value& j, std::string& out,
                                   const std::string& path) {
    if (j.is_null()) return base::Ok();
    if (!j.is_string()) return fields_internal::Mismatch(path, j, "a string");
    out = j.as_string();
    return base::Ok();
  }
};

template <>
struct Codec<bool> {
  static json::Value Encode(bool v) { return json::Value(v); }
  static bool Empty(bool v) { return !v; }
  static base::Result<void> Decode(const json::Value& j, bool& out, const std::string& path) {
    if (j.is_null()) return base::Ok();
    if (!j.is_bool()) return fields_internal::Mismatch(path, j, "a boolean");
    out = j.as_bool();
    return base::Ok();
  }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I> &&
                                 !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static json::Value Encode(I v) { return json::Value(static_cast<int64_t>(v)); }
  static bool Empty(I v) { return v == 0; }
  static base::Result<void> Decode(const json::Value& j, I& out, const std::string& path) {
    if (j.is_null()) return base::Ok();
    if (!j.is_number()) return fields_internal::Mismatch(path, j, "a whole number");
    std::optional<int64_t> i = j.as_number().ToInt64();
    if (!i || *i < std::numeric_limits<I>::min() || *i > std::numeric_limits<I>::max()) {
      return base::Errorf("'%s' holds %s, which is not a whole number in range", path,
                          j.as_number().Text());
    }
    out = static_cast<I>(*i);
    return base::Ok();
  }
};

template <>
struct Codec<double> {
  static json::Value Encode(double v) { return json::Value(v); }
  static bool Empty(double v) { return v == 0; }
  static base::Result<void> Decode(const json::Value& j, double& out, const std::string& path) {
    if (j.is_null()) return base::Ok();
    std::optional<double> d = j.is_number() ? j.as_number().ToDouble() : std::nullopt;
    if (!d) return fields_internal::Mismatch(path, j, "a number");
    out = *d;
    return base::Ok();
  }
};

// A point in time as RFC 3339 text with its fraction and offset.
template <>
struct Codec<base::Time> {
  static json::Value Encode(const base::Time& v) { return json::Value(base::FormatRfc3339(v)); }
  static bool Empty(const base::Time& v) { return v.unix_nanos == 0; }
  static base::Result<void> Decode(const json::Value& j, base::Time& out, const std::string& path) {
    if (j.is_null()) return base::Ok();
    if (!j.is_string()) return fields_internal::Mismatch(path, j, "a time");
    auto t = base::ParseRfc3339(j.as_string());
    if (!t.ok()) return base::Errorf("'%s': %v", path, t.error());
    out = *t;
    return base::Ok();
  }
};

// Any JSON value, embedded as it stands.
template <>
struct Codec<json::Value> {
  static json::Value Encode(const json::Value& v) { return v; }
  static bool Empty(const json::Value& v) { return v.is_null(); }
  static base::Result<void> Decode(const json::Value& j, json::Value& out, const std::string&) {
    out = j;
    return base::Ok();
  }
};

template <class E>
struct Codec<std::vector<E>> {
  static json::Value Encode(const std::vector<E>& v) {
    json::Array a;
    a.reserve(v.size());
    for (const E& e : v) a.push_back(Codec<E>::Encode(e));
    return json::Value(std::move(a));
  }
  static bool Empty(const std::vector<E>& v) { return v.empty(); }
  static base::Result<void> Decode(const json::Value& j, std::vector<E>& out,
                                   const std::string& path) {
    out.clear();
    if (j.is_null()) return base::Ok();
    if (!j.is_array()) return fields_internal::Mismatch(path, j, "an array");
    const json::Array& a = j.as_array();
    out.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      E e{};
      TRY(Codec<E>::Decode(a[i], e, path + "[" + std::to_string(i) + "]"));
      out.push_back(std::move(e));
    }
    return base::Ok();
  }
};

template <class E>
struct Codec<std::map<std::string, E>> {
  static json::Value Encode(const std::map<std::string, E>& v) {
    json::Object o;
    for (const auto& [k, e] : v) o.emplace(k, Codec<E>::Encode(e));
    return json::Value(std::move(o));
  }
  static bool Empty(const std::map<std::string, E>& v) { return v.empty(); }
  static base::Result<void> Decode(const json::Value& j, std::map<std::string, E>& out,
                                   const std::string& path) {
    out.clear();
    if (j.is_null()) return base::Ok();
    if (!j.is_object()) return fields_internal::Mismatch(path, j, "an object");
    for (const auto& [k, v] : j.as_object()) {
      E e{};
      TRY(Codec<E>::Decode(v, e, path + "[" + base::Quote(k) + "]"));
      out.emplace(k, std::move(e));
    }
    return base::Ok();
  }
};

// A value that may be missing: written as null when unfilled; null reads as unfilled.
template <class E>
struct Codec<std::optional<E>> {
  static json::Value Encode(const std::optional<E>& v) {
    if (!v) return json::Value();
    return Codec<E>::Encode(*v);
  }
  static bool Empty(const std::optional<E>& v) { return !v.has_value(); }
  static base::Result<void> Decode(const json::Value& j, std::optional<E>& out,
                                   const std::string& path) {
    out.reset();
    if (j.is_null()) return base::Ok();
    E e{};
    TRY(Codec<E>::Decode(j, e, path));
    out = std::move(e);
    return base::Ok();
  }
};

// A raw JSON value: present even when it is null, so only an unfilled one is left out.
template <>
struct Codec<std::optional<json::Value>> {
  static json::Value Encode(const std::optional<json::Value>& v) { return v ? *v : json::Value(); }
  static bool Empty(const std::optional<json::Value>& v) { return !v.has_value(); }
  static base::Result<void> Decode(const json::Value& j, std::optional<json::Value>& out,
                                   const std::string&) {
    out = j;
    return base::Ok();
  }
};

// A record, through its field list.
template <class R>
struct Codec<R, std::enable_if_t<IsRecord<R>::value>> {
  static json::Value Encode(const R& r) {
    json::Object o;
    std::apply([&](const auto&... f) { (f.Put(r, o), ...); }, Fields<R>::kList);
    return json::Value(std::move(o));
  }
  static bool Empty(const R&) { return false; }
  static base::Result<void> Decode(const json::Value& j, R& out, const std::string& path) {
    if (j.is_null()) return base::Ok();
    if (!j.is_object()) return fields_internal::Mismatch(path, j, "an object");
    base::Result<void> result;
    std::apply(
        [&](const auto&... f) {
          ((result.ok() ? (void)(result = f.Take(j, out, path)) : (void)0), ...);
        },
        Fields<R>::kList);
    return result;
  }
};

// Bytes as standard Base64 text with padding.
template <class M>
struct AsBase64;

template <>
struct AsBase64<std::string> {
  static json::Value Encode(const std::string& v) { return json::Value(base::Base64Encode(v)); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static base::Result<void> Decode(const json::Value& j, std::string& out,
                                   const std::string& path) {
    out.clear();
    if (j.is_null()) return base::Ok();
    if (!j.is_string()) return fields_internal::Mismatch(path, j, "a Base64 string");
    auto bytes = base::Base64Decode(j.as_string());
    if (!bytes.ok()) return base::Errorf("'%s' is not standard Base64: %v", path, bytes.error());
    out = std::move(*bytes);
    return base::Ok();
  }
};

template <>
struct AsBase64<std::optional<std::string>> {
  static json::Value Encode(const std::optional<std::string>& v) {
    return v ? AsBase64<std::string>::Encode(*v) : json::Value();
  }
  static bool Empty(const std::optional<std::string>& v) { return !v.has_value(); }
  static base::Result<void> Decode(const json::Value& j, std::optional<std::string>& out,
                                   const std::string& path) {
    out.reset();
    if (j.is_null()) return base::Ok();
    std::string bytes;
    TRY(AsBase64<std::string>::Decode(j, bytes, path));
    out = std::move(bytes);
    return base::Ok();
  }
};

template <>
struct AsBase64<std::map<std::string, std::string>> {
  static json::Value Encode(const std::map<std::string, std::string>& v) {
    json::Object o;
    for (const auto& [k, e] : v) o.emplace(k, AsBase64<std::string>::Encode(e));
    return json::Value(std::move(o));
  }
  static bool Empty(const std::map<std::string, std::string>& v) { return v.empty(); }
  static base::Result<void> Decode(const json::Value& j, std::map<std::string, std::string>& out,
                                   const std::string& path) {
    out.clear();
    if (j.is_null()) return base::Ok();
    if (!j.is_object()) return fields_internal::Mismatch(path, j, "an object");
    for (const auto& [k, v] : j.as_object()) {
      std::string bytes;
      TRY(AsBase64<std::string>::Decode(v, bytes, path + "[" + base::Quote(k) + "]"));
      out.emplace(k, std::move(bytes));
    }
    return base::Ok();
  }
};

template <>
struct AsBase64<std::optional<std::map<std::string, std::string>>> {
  using Map = std::map<std::string, std::string>;
  static json::Value Encode(const std::optional<Map>& v) {
    return v ? AsBase64<Map>::Encode(*v) : json::Value();
  }
  static bool Empty(const std::optional<Map>& v) { return !v.has_value(); }
  static base::Result<void> Decode(const json::Value& j, std::optional<Map>& out,
                                   const std::string& path) {
    out.reset();
    if (j.is_null()) return base::Ok();
    Map m;
    TRY(AsBase64<Map>::Decode(j, m, path));
    out = std::move(m);
    return base::Ok();
  }
};

// One key of a record: the member behind it, its codec C and its omit rule.
template <class R, class M, class C>
struct Field {
  std::string_view key;
  M R::*member;
  Omit omit;

  void Put(const R& r, json::Object& o) const {
    const M& v = r.*member;
    if (omit != Omit::kNever && C::Empty(v)) return;
    o.emplace(std::string(key), C::Encode(v));
  }
  base::Result<void> Take(const json::Value& j, R& r, const std::string& path) const {
    const json::Value* v = j.Find(key);
    if (v == nullptr) v = fields_internal::FindFolded(j, key);
    if (v == nullptr) return base::Ok();
    return C::Decode(*v, r.*member, fields_internal::Join(path, key));
  }
};

// F("key", &R::Member[, omit]) with the member type's own codec; F<AsBase64>(...) for bytes.
template <template <class...> class C = Codec, class R, class M>
constexpr Field<R, M, C<M>> F(std::string_view key, M R::*member, Omit omit = Omit::kNever) {
  return Field<R, M, C<M>>{key, member, omit};
}

// A record (or list or map of records) as a JSON value, and back.
template <class T>
json::Value ToValue(const T& v) {
  return Codec<T>::Encode(v);
}

template <class T>
base::Result<T> FromValue(const json::Value& j) {
  T out{};
  TRY(Codec<T>::Decode(j, out, ""));
  return out;
}

// The system's compact JSON text of a record.
template <class T>
std::string Encode(const T& v) {
  return json::Write(ToValue(v));
}

// Reads a record from JSON text: keys are taken in any letter case, unknown keys are ignored,
// missing keys leave zero values.
template <class T>
base::Result<T> Decode(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value j, json::Parse(text));
  return FromValue<T>(j);
}

}  // namespace morlisk::agentapi
