// YAML reading (through libyaml's event parser, in one pass) into records with strict keys, and the writer whose output a
// YAML 1.1 reader such as kubectl's reads back to the same values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace morlisk::yaml {

namespace detail {
struct Data;
struct Tree;
}  // namespace detail

// One node of a parsed document. Cheap to copy (shares the document).
class Node {
 public:
  enum class Kind { kNull, kScalar, kSequence, kMap };

  Node();
  Node(std::shared_ptr<const detail::Tree> tree, const detail::Data* d);

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsScalar() const { return kind() == Kind::kScalar; }
  bool IsSequence() const { return kind() == Kind::kSequence; }
  bool IsMap() const { return kind() == Kind::kMap; }
  // Line of the node in its document, from 1 (0 when unknown).
  int Line() const;
  // The scalar text (empty for others).
  const std::string& Scalar() const;
  // The tag as written ("" or "?" for plain scalars, "!" for quoted ones, "!!str" ...).
  std::string Tag() const;
  // Whether the scalar was written plain (not quoted, not a block scalar): only plain scalars
  // may be read as numbers, booleans or null.
  bool IsPlain() const;
  // Sequence elements and map entries in document order.
  std::vector<Node> Elements() const;
  std::vector<std::pair<Node, Node>> Entries() const;

  const detail::Data* data() const { return d_; }
  const std::shared_ptr<const detail::Tree>& tree() const { return tree_; }

 private:
  std::shared_ptr<const detail::Tree> tree_;
  const detail::Data* d_ = nullptr;
};

// Reads the one document of a text (an empty text is one null document); any text after it
// but comments and empty documents is refused. Errors read "yaml: line %d: %s" with the
// reader's complaint; a tree past the limits below fails with "yaml: document too large".
base::Result<Node> Parse(std::string_view text);
// Reads every document, with the same limits.
base::Result<std::vector<Node>> ParseAll(std::string_view text);

// Decoding into C++ values. Errors read "line %d: %s".
base::Result<void> Decode(const Node& n, std::string& out);
base::Result<void> Decode(const Node& n, int64_t& out);
base::Result<void> Decode(const Node& n, int& out);
base::Result<void> Decode(const Node& n, bool& out);
base::Result<void> Decode(const Node& n, double& out);
// Any YAML value, kept as a node (for fields read only so that old files still parse).
base::Result<void> Decode(const Node& n, Node& out);
base::Result<void> Decode(const Node& n, json::Value& out);

template <class T>
base::Result<void> Decode(const Node& n, std::optional<T>& out);
template <class T>
base::Result<void> Decode(const Node& n, std::vector<T>& out);
template <class T>
base::Result<void> Decode(const Node& n, std::map<std::string, T>& out);

// Errors in the system's words.
base::Error TypeError(const Node& n, std::string_view want);
// "line %d: mapping key 'x' already defined", at the line of the repeated key.
base::Error DuplicateKeyError(const Node& key, std::string_view text);

// Reads a mapping into a record's fields, refusing keys that no field declares:
//   yaml::Record r(node);
//   r.Field("name", out.Name).Field("port", out.Port);
//   return r.Done();
// The first problem is kept: a wrong value, or an unknown key ("line %d: unknown field 'x'").
class Record {
 public:
  explicit Record(const Node& n);

  template <class T>
  Record& Field(std::string_view key, T& out, bool* present = nullptr) {
    if (!err_.ok()) return *this;
    known_.insert(std::string(key));
    if (const Node* v = Get(key)) {
      if (present != nullptr) *present = true;
      auto r = Decode(*v, out);
      if (!r.ok()) err_ = r.error();
    }
    return *this;
  }
  // The node of a key, or nullptr; marks the key as known.
  const Node* Take(std::string_view key);
  base::Result<void> Done();

 private:
  const Node* Get(std::string_view key) const;
  Node node_;
  std::vector<std::pair<std::string, Node>> entries_;
  std::vector<Node> keys_;
  std::set<std::string> known_;
  base::Result<void> err_;
};

// Limits for the trees that documents stand for: aliases make trees that grow exponentially,
// so reading and conversion stop with "document too large" after this many nodes, or this many
// bytes of texts (keys and scalars) with every alias expanded.
inline constexpr size_t kMaxNodes = 5'000'000;
inline constexpr size_t kMaxBytes = 64 << 20;

// YAML as a JSON value: plain scalars become null, booleans and numbers by the YAML 1.2 core
// schema; quoted and block scalars are texts; mapping keys are texts, as written unless
// `plain_key` is given: then a key written plain (or a null key) is read like a plain value and
// `plain_key` gives its text, so that `0x10:` may read "16".
using KeyText = std::function<std::string(const json::Value&)>;
base::Result<json::Value> ToJson(const Node& n, size_t max_nodes = kMaxNodes,
                                 const KeyText& plain_key = nullptr);

// Writes a value as YAML: indent 2, keys sorted, every text that a YAML 1.1 reader would read
// as anything but that text quoted, numbers as written, empty maps and lists as {} and [].
std::string Write(const json::Value& v);
// Documents separated by a line "---".
std::string WriteAll(const std::vector<json::Value>& docs);
// A text as the writer's double-quoted scalar (also a JSON string literal), whatever it holds.
std::string Quoted(std::string_view text);

// --- templates ---

template <class T>
base::Result<void> Decode(const Node& n, std::optional<T>& out) {
  if (n.IsNull()) {
    out.reset();
    return base::Ok();
  }
  T v{};
  auto r = Decode(n, v);
  if (!r.ok()) return r;
  out = std::move(v);
  return base::Ok();
}

template <class T>
base::Result<void> Decode(const Node& n, std::vector<T>& out) {
  out.clear();
  if (n.IsNull()) return base::Ok();
  if (!n.IsSequence()) return TypeError(n, "a list");
  for (const Node& e : n.Elements()) {
    T v{};
    auto r = Decode(e, v);
    if (!r.ok()) return r;
    out.push_back(std::move(v));
  }
  return base::Ok();
}

template <class T>
base::Result<void> Decode(const Node& n, std::map<std::string, T>& out) {
  out.clear();
  if (n.IsNull()) return base::Ok();
  if (!n.IsMap()) return TypeError(n, "a map");
  for (const auto& [k, v] : n.Entries()) {
    std::string key;
    auto rk = Decode(k, key);
    if (!rk.ok()) return rk;
    if (out.count(key) != 0) return DuplicateKeyError(k, key);
    T value{};
    auto rv = Decode(v, value);
    if (!rv.ok()) return rv;
    out[key] = std::move(value);
  }
  return base::Ok();
}

}  // namespace morlisk::yaml
