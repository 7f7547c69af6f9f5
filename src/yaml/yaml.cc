#include "yaml/yaml.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

int LineOf(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return m.is_null() ? 0 : m.line + 1;
}

// Whether a scalar may stand for something other than a text: written plain, or tagged with
// a core type other than str.
bool Untyped(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  if (tag == "?") return true;
  return tag.size() > kCoreTagPrefix.size() &&
         tag.compare(0, kCoreTagPrefix.size(), kCoreTagPrefix) == 0 &&
         tag != "tag:yaml.org,2002:str";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> BoolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

enum class IntForm { kNone, kDecimal, kOctal, kHex };

// The integer forms of the YAML 1.2 core schema: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
IntForm IntFormOf(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && AllOf(s.substr(2), IsOctal)) {
    return IntForm::kOctal;
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && AllOf(s.substr(2), IsHex)) {
    return IntForm::kHex;
  }
  std::string_view d = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
  return AllOf(d, IsDigit) ? IntForm::kDecimal : IntForm::kNone;
}

enum class IntResult { kNotInt, kOk, kOverflow };

IntResult ParseInt(std::string_view s, int64_t* out) {
  IntForm form = IntFormOf(s);
  if (form == IntForm::kNone) return IntResult::kNotInt;
  std::from_chars_result r;
  if (form == IntForm::kDecimal) {
    std::string_view d = s[0] == '+' ? s.substr(1) : s;
    r = std::from_chars(d.data(), d.data() + d.size(), *out, 10);
  } else {
    uint64_t u = 0;
    std::string_view d = s.substr(2);
    r = std::from_chars(d.data(), d.data() + d.size(), u, form == IntForm::kOctal ? 8 : 16);
    if (r.ec == std::errc() && u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return IntResult::kOverflow;
    }
    *out = static_cast<int64_t>(u);
  }
  if (r.ec == std::errc::result_out_of_range) return IntResult::kOverflow;
  return r.ec == std::errc() ? IntResult::kOk : IntResult::kNotInt;
}

// The parts of a core-schema float [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?.
struct FloatParts {
  bool neg = false;
  std::string_view int_digits, frac_digits, exp;  // exp with its sign, without the 'e'
  bool has_point = false;
};

bool SplitFloat(std::string_view s, FloatParts* p) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) p->neg = s[i++] == '-';
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  p->int_digits = s.substr(start, i - start);
  if (i < s.size() && s[i] == '.') {
    p->has_point = true;
    start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    p->frac_digits = s.substr(start, i - start);
  }
  if (p->int_digits.empty() && p->frac_digits.empty()) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    start = ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t digits = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == digits) return false;
    p->exp = s.substr(start, i - start);
  }
  return i == s.size();
}

enum class Special { kNone, kInf, kNegInf, kNan };

Special SpecialFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body = body.substr(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? Special::kNegInf : Special::kInf;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Special::kNan;
  return Special::kNone;
}

// The JSON text of a core-schema number, or nullopt when it is none or JSON cannot write it
// (infinities, NaN, hex or octal integers beyond 64 bits).
std::optional<std::string> CoreNumberText(std::string_view s) {
  IntForm form = IntFormOf(s);
  if (form == IntForm::kOctal || form == IntForm::kHex) {
    int64_t v = 0;
    if (ParseInt(s, &v) != IntResult::kOk) return std::nullopt;
    return std::to_string(v);
  }
  FloatParts p;
  if (!SplitFloat(s, &p)) return std::nullopt;
  std::string out = p.neg ? "-" : "";
  size_t nz = p.int_digits.find_first_not_of('0');
  if (nz == std::string_view::npos) {
    out += '0';
  } else {
    out.append(p.int_digits.substr(nz));
  }
  if (!p.frac_digits.empty()) out.append(".").append(p.frac_digits);
  if (!p.exp.empty()) out.append("e").append(p.exp);
  return out;
}

std::optional<double> ParseDouble(std::string_view s, bool* out_of_range) {
  *out_of_range = false;
  switch (SpecialFloat(s)) {
    case Special::kInf:
      return std::numeric_limits<double>::infinity();
    case Special::kNegInf:
      return -std::numeric_limits<double>::infinity();
    case Special::kNan:
      return std::numeric_limits<double>::quiet_NaN();
    case Special::kNone:
      break;
  }
  IntForm form = IntFormOf(s);
  if (form == IntForm::kOctal || form == IntForm::kHex) {
    int64_t v = 0;
    IntResult r = ParseInt(s, &v);
    if (r == IntResult::kOverflow) *out_of_range = true;
    if (r != IntResult::kOk) return std::nullopt;
    return static_cast<double>(v);
  }
  FloatParts p;
  if (!SplitFloat(s, &p)) return std::nullopt;
  std::string_view d = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    *out_of_range = true;
    return std::nullopt;
  }
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  return v;
}

std::string Describe(const Node& n) {
  switch (n.kind()) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kSequence:
      return "a list";
    case Node::Kind::kMap:
      return "a map";
    case Node::Kind::kScalar:
      break;
  }
  std::string_view s = n.Scalar();
  std::string_view first = s.substr(0, s.find('\n'));
  std::string shown = first.size() > 60
                          ? base::Shorten(first, 60)
                          : std::string(first) + (first.size() < s.size() ? "..." : "");
  shown = "'" + shown + "'";
  return n.IsPlain() ? shown : "the text " + shown;
}

base::Error ReaderError(const YAML::Exception& e) {
  if (e.mark.is_null()) return base::Errorf("yaml: %s", e.msg);
  return base::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
}

// Runs a yaml-cpp call and puts what it throws into our words.
template <class F>
auto Guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own text for this one reads "bad file".
    return base::Errorf("yaml: line %d: document nested too deeply", e.mark.line + 1);
  } catch (const YAML::Exception& e) {
    return ReaderError(e);
  } catch (const std::exception& e) {
    return base::Errorf("yaml: %s", e.what());
  }
}

base::Error DuplicateKey(int line, std::string_view key) {
  return base::Errorf("line %d: mapping key '%s' already defined", line, key);
}

}  // namespace

Node::Node() : n_(std::make_unique<YAML::Node>()) {}
Node::Node(const YAML::Node& n) : n_(std::make_unique<YAML::Node>(n)) {}
Node::Node(const Node& o) : n_(std::make_unique<YAML::Node>(*o.n_)) {}
Node& Node::operator=(const Node& o) {
  // A new handle: YAML::Node's own assignment would write into the shared document.
  if (this != &o) n_ = std::make_unique<YAML::Node>(*o.n_);
  return *this;
}
Node::~Node() = default;

Node::Kind Node::kind() const {
  switch (n_->Type()) {
    case YAML::NodeType::Scalar:
      return Kind::kScalar;
    case YAML::NodeType::Sequence:
      return Kind::kSequence;
    case YAML::NodeType::Map:
      return Kind::kMap;
    default:
      return Kind::kNull;
  }
}

int Node::Line() const { return LineOf(*n_); }

const std::string& Node::Scalar() const { return n_->Scalar(); }

std::string Node::Tag() const { return n_->Tag(); }

bool Node::IsPlain() const { return IsScalar() && n_->Tag() == "?"; }

std::vector<Node> Node::Elements() const {
  std::vector<Node> out;
  if (!IsSequence()) return out;
  out.reserve(n_->size());
  for (auto it = n_->begin(); it != n_->end(); ++it) out.emplace_back(*it);
  return out;
}

std::vector<std::pair<Node, Node>> Node::Entries() const {
  std::vector<std::pair<Node, Node>> out;
  if (!IsMap()) return out;
  for (auto it = n_->begin(); it != n_->end(); ++it)
    out.emplace_back(Node(it->first), Node(it->second));
  return out;
}

namespace {
// The nodes of the tree that a document stands for, aliases expanded; fails past kMaxNodes
// nodes or kMaxBytes of text.
base::Result<size_t> Expanded(const Node& n);
}  // namespace

base::Result<Node> Parse(std::string_view text) {
  ASSIGN_OR_RETURN(std::vector<Node> docs, ParseAll(text));
  if (docs.empty()) return Node();
  // A reader of one document would quietly drop the rest ("---", or text after a closed
  // flow collection).
  for (size_t i = 1; i < docs.size(); ++i) {
    if (!docs[i].IsNull()) {
      return base::Errorf("yaml: line %d: text after the end of the document", docs[i].Line());
    }
  }
  return docs.front();
}

namespace {

// Where each document begins and whether it holds anything, without building a tree.
class documentStarts : public YAML::EventHandler {
 public:
  struct start {
    YAML::Mark mark;
    bool empty = true;
  };
  std::vector<start> starts;

  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back({mark}); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { filled(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    filled();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    filled();
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    filled();
  }
  void OnMapEnd() override {}

 private:
  void filled() {
    if (!starts.empty()) starts.back().empty = false;
  }
};

// yaml-cpp's reader meets text that begins no node (a "," or a closing bracket where a
// document would begin) by handing out the same empty document again and again, without end.
// Read ahead for the documents alone and stop at the first one that begins where the one
// before it began.
std::optional<base::Error> StuckDocument(std::string_view text) {
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  documentStarts seen;
  while (parser.HandleNextDocument(seen)) {
    size_t n = seen.starts.size();
    if (n < 2 || seen.starts[n - 1].mark.pos != seen.starts[n - 2].mark.pos) continue;
    const YAML::Mark& at = seen.starts[n - 1].mark;
    bool anything = false;
    for (size_t i = 0; i + 1 < n; ++i) anything = anything || !seen.starts[i].empty;
    if (anything) {
      return base::Errorf("yaml: line %d: text after the end of the document", at.line + 1);
    }
    size_t pos = std::min(static_cast<size_t>(std::max(at.pos, 0)), text.size());
    return base::Errorf("yaml: line %d: unexpected '%s'", at.line + 1,
                        base::Printable(text.substr(pos, pos < text.size() ? 1 : 0)));
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<Node>> ParseAll(std::string_view text) {
  return Guarded([&]() -> base::Result<std::vector<Node>> {
    if (auto stuck = StuckDocument(text)) return *stuck;
    std::vector<Node> out;
    for (const YAML::Node& d : YAML::LoadAll(std::string(text))) out.emplace_back(d);
    // Without an alias the tree is no larger than the text.
    if (text.find('*') != std::string_view::npos) {
      for (const Node& d : out) {
        auto size = Expanded(d);
        if (!size.ok()) return base::Errorf("yaml: %s", size.error().Text());
      }
    }
    return out;
  });
}

base::Error TypeError(const Node& n, std::string_view want) {
  return base::Errorf("line %d: cannot read %s as %s", n.Line(), Describe(n), want);
}

base::Error DuplicateKeyError(const Node& key, std::string_view text) {
  return DuplicateKey(key.Line(), text);
}

base::Result<void> Decode(const Node& n, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return base::Ok();
  }
  if (!n.IsScalar()) return TypeError(n, "a text");
  out = n.Scalar();
  return base::Ok();
}

base::Result<void> Decode(const Node& n, int64_t& out) {
  if (n.IsNull()) {
    out = 0;
    return base::Ok();
  }
  if (!n.IsScalar() || !Untyped(n.raw())) return TypeError(n, "an integer");
  int64_t v = 0;
  switch (ParseInt(n.Scalar(), &v)) {
    case IntResult::kOk:
      out = v;
      return base::Ok();
    case IntResult::kOverflow:
      return base::Errorf("line %d: %s is out of range for an integer", n.Line(), Describe(n));
    case IntResult::kNotInt:
      break;
  }
  return TypeError(n, "an integer");
}

base::Result<void> Decode(const Node& n, int& out) {
  int64_t v = 0;
  TRY(Decode(n, v));
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return base::Errorf("line %d: %s is out of range for an integer", n.Line(), Describe(n));
  }
  out = static_cast<int>(v);
  return base::Ok();
}

base::Result<void> Decode(const Node& n, bool& out) {
  if (n.IsNull()) {
    out = false;
    return base::Ok();
  }
  if (n.IsScalar() && Untyped(n.raw())) {
    if (auto b = BoolWord(n.Scalar())) {
      out = *b;
      return base::Ok();
    }
  }
  return TypeError(n, "a boolean");
}

base::Result<void> Decode(const Node& n, double& out) {
  if (n.IsNull()) {
    out = 0;
    return base::Ok();
  }
  if (n.IsScalar() && Untyped(n.raw())) {
    bool out_of_range = false;
    if (auto d = ParseDouble(n.Scalar(), &out_of_range)) {
      out = *d;
      return base::Ok();
    }
    if (out_of_range) {
      return base::Errorf("line %d: %s is out of range for a number", n.Line(), Describe(n));
    }
  }
  return TypeError(n, "a number");
}

base::Result<void> Decode(const Node& n, Node& out) {
  out = n;
  return base::Ok();
}

base::Result<void> Decode(const Node& n, json::Value& out) {
  ASSIGN_OR_RETURN(out, ToJson(n));
  return base::Ok();
}

Record::Record(const Node& n) : node_(n) {
  if (n.IsNull()) return;
  if (!n.IsMap()) {
    err_ = TypeError(n, "a map");
    return;
  }
  std::set<std::string> seen;
  for (auto& [k, v] : n.Entries()) {
    if (!k.IsScalar() && !k.IsNull()) {
      err_ = TypeError(k, "a field name");
      return;
    }
    std::string key = k.Scalar();
    if (!seen.insert(key).second) {
      err_ = DuplicateKey(k.Line(), key);
      return;
    }
    entries_.emplace_back(std::move(key), v);
    keys_.push_back(k);
  }
}

const Node* Record::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Node* Record::Take(std::string_view key) {
  known_.insert(std::string(key));
  return Get(key);
}

base::Result<void> Record::Done() {
  if (!err_.ok()) return err_;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (known_.count(entries_[i].first) == 0) {
      return base::Errorf("line %d: unknown field '%s'", keys_[i].Line(), entries_[i].first);
    }
  }
  return base::Ok();
}

namespace {

// Aliases share nodes, and an anchor may even contain its own alias, so the tree that a
// document stands for can be far larger than the document, or endless.
constexpr int kMaxDepth = 1000;

class Converter {
 public:
  Converter(size_t max_nodes, const KeyText& plain_key)
      : max_nodes_(max_nodes), plain_key_(plain_key) {}

  // The number of nodes of the expanded tree under `n`, found before anything is built, in
  // time proportional to the distinct nodes: each shared node is counted once. yaml-cpp hands
  // out a node's own tag text, so its address names the node. The texts of the expanded tree
  // are bounded too: an alias of one long text copies it once per use.
  base::Result<size_t> Size(const YAML::Node& n, int depth) {
    ASSIGN_OR_RETURN(extent e, Extent(n, depth));
    return e.nodes;
  }

  base::Result<json::Value> Convert(const YAML::Node& n) {
    if (++built_ > max_nodes_) return TooLarge();
    switch (n.Type()) {
      case YAML::NodeType::Scalar:
        return Scalar(n);
      case YAML::NodeType::Sequence: {
        json::Array arr;
        arr.reserve(n.size());
        for (auto it = n.begin(); it != n.end(); ++it) {
          ASSIGN_OR_RETURN(json::Value v, Convert(*it));
          arr.push_back(std::move(v));
        }
        return json::Value(std::move(arr));
      }
      case YAML::NodeType::Map: {
        json::Object obj;
        for (auto it = n.begin(); it != n.end(); ++it) {
          YAML::Node k = it->first;  // a copy: the iterator hands out a temporary
          if (!k.IsScalar() && !k.IsNull()) return TypeError(Node(k), "a mapping key");
          std::string key = KeyOf(k);
          if (obj.count(key) != 0) return DuplicateKey(LineOf(k), key);
          ASSIGN_OR_RETURN(json::Value v, Convert(it->second));
          obj.emplace(std::move(key), std::move(v));
        }
        return json::Value(std::move(obj));
      }
      default:
        return json::Value();
    }
  }

 private:
  std::string KeyOf(const YAML::Node& k) const {
    if (!plain_key_) return k.Scalar();
    if (k.IsNull()) return plain_key_(json::Value());
    if (!Untyped(k)) return k.Scalar();
    return plain_key_(Scalar(k));
  }

  static json::Value Scalar(const YAML::Node& n) {
    const std::string& s = n.Scalar();
    if (!Untyped(n)) return json::Value(s);
    if (IsNullWord(s)) return json::Value();
    if (auto b = BoolWord(s)) return json::Value(*b);
    if (auto num = CoreNumberText(s)) return json::Value::NumberText(std::move(*num));
    return json::Value(s);
  }

  struct extent {
    size_t nodes = 0;
    size_t bytes = 0;
  };

  base::Result<extent> Extent(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) return TooDeep(n);
    const void* id = &n.Tag();
    if (auto it = sizes_.find(id); it != sizes_.end()) {
      if (it->second.nodes == kInProgress) {
        return base::Errorf("line %d: an alias refers to a node that contains it", LineOf(n));
      }
      return it->second;
    }
    extent e{1, n.IsScalar() ? n.Scalar().size() : 0};
    if (n.IsSequence() || n.IsMap()) {
      sizes_[id] = extent{kInProgress, 0};
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (n.IsMap()) {
          YAML::Node key = it->first;
          if (key.IsScalar()) e.bytes += key.Scalar().size();
        }
        YAML::Node child = n.IsMap() ? YAML::Node(it->second) : YAML::Node(*it);
        ASSIGN_OR_RETURN(extent c, Extent(child, depth + 1));
        e.nodes += c.nodes;
        e.bytes += c.bytes;
        if (e.nodes > max_nodes_ || e.bytes > kMaxBytes) return TooLarge();
      }
    }
    if (e.nodes > max_nodes_ || e.bytes > kMaxBytes) return TooLarge();
    sizes_[id] = e;
    return e;
  }

  base::Error TooLarge() const { return base::Error("document too large"); }
  base::Error TooDeep(const YAML::Node& n) const {
    return base::Errorf("line %d: document nested too deeply", LineOf(n));
  }

  static constexpr size_t kInProgress = std::numeric_limits<size_t>::max();

  size_t max_nodes_;
  const KeyText& plain_key_;
  size_t built_ = 0;
  std::unordered_map<const void*, extent> sizes_;
};

base::Result<size_t> Expanded(const Node& n) {
  static const KeyText none;
  Converter c(kMaxNodes, none);
  return c.Size(n.raw(), 0);
}

}  // namespace

base::Result<json::Value> ToJson(const Node& n, size_t max_nodes, const KeyText& plain_key) {
  return Guarded([&]() -> base::Result<json::Value> {
    Converter c(max_nodes, plain_key);
    TRY(c.Size(n.raw(), 0));
    return c.Convert(n.raw());
  });
}

namespace {

bool IsFlowIndicator(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ','; }

// Characters that a YAML 1.1 reader refuses unescaped, takes for line breaks, or drops.
bool NeedsEscape(uint32_t r) {
  return r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF ||
         r == 0xFFFE || r == 0xFFFF;
}

// Whether a text must be quoted so that YAML 1.1 and 1.2 readers take it for that very text.
// Errs on the side of quoting: a text starting with a digit may be a number, a date, a time or
// a sexagesimal number to some reader, so every such text is quoted.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() <= 5) {
    std::string lower = base::ToLower(s);
    for (std::string_view w : {"y", "n", "yes", "no", "on", "off", "true", "false", "null"}) {
      if (lower == w) return true;
    }
  }
  constexpr std::string_view kFirst = "-?:,[]{}#&*!|>'\"%@`+.~<=\\ \t";
  if (IsDigit(s[0]) || kFirst.find(s[0]) != std::string_view::npos) return true;
  if (s.back() == ' ' || s.back() == ':') return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (IsFlowIndicator(c) || c < 0x20 || c == 0x7F) return true;
      if (c == ':' && i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) return true;
      if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return true;
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t r = base::DecodeRune(s.substr(i), &len);
    if (r == base::kInvalidRune || NeedsEscape(r)) return true;
    i += len;
  }
  return false;
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  auto escape_u = [&](uint32_t r) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
  };
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (std::string_view escape = base::ShortEscape(c); !escape.empty()) {
        out += escape;
      } else if (c < 0x20 || c == 0x7F) {
        escape_u(c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t r = base::DecodeRune(s.substr(i), &len);
    if (r == base::kInvalidRune) {
      escape_u(0xFFFD);
    } else if (NeedsEscape(r)) {
      escape_u(r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuotes(s)) {
    AppendDoubleQuoted(out, s);
  } else {
    out.append(s);
  }
}

// A number in a form that YAML 1.1 readers also take for a number: they want a decimal point
// and a signed exponent in floats, so 1e3 is written 1.0e+3.
void AppendNumber(std::string& out, const json::Number& n) {
  if (n.form() == json::Number::Form::kDouble) {
    auto d = n.ToDouble();
    if (std::isnan(*d)) {
      out += ".nan";
      return;
    }
    if (std::isinf(*d)) {
      out += *d > 0 ? ".inf" : "-.inf";
      return;
    }
  }
  std::string text = n.Text();
  if (!n.Valid()) {
    AppendDoubleQuoted(out, text);
    return;
  }
  size_t e = text.find_first_of("eE");
  std::string_view mantissa = std::string_view(text).substr(0, e);
  if (e == std::string::npos) {
    out += text;
    return;
  }
  out.append(mantissa);
  if (mantissa.find('.') == std::string_view::npos) out += ".0";
  out.push_back(text[e]);
  if (text[e + 1] != '+' && text[e + 1] != '-') out.push_back('+');
  out.append(text, e + 1);
}

bool IsBlock(const json::Value& v) {
  return (v.is_object() && !v.as_object().empty()) || (v.is_array() && !v.as_array().empty());
}

void AppendScalar(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull:
      out += "null";
      break;
    case json::Value::Type::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case json::Value::Type::kNumber:
      AppendNumber(out, v.as_number());
      break;
    case json::Value::Type::kString:
      AppendText(out, v.as_string());
      break;
    case json::Value::Type::kArray:
      out += "[]";
      break;
    case json::Value::Type::kObject:
      out += "{}";
      break;
  }
}

void WriteSequence(std::string& out, const json::Array& a, int indent, bool inline_first);

// Writes the members of a non-empty map, each on a line at `indent`; the first one goes on the
// current line when `inline_first` (after "- ").
void WriteMap(std::string& out, const json::Object& o, int indent, bool inline_first) {
  bool first = true;
  for (const auto& [k, v] : o) {
    if (!first || !inline_first) out.append(indent, ' ');
    first = false;
    std::string key;
    AppendText(key, k);
    // Readers accept implicit keys of up to 1024 characters; longer ones are written
    // explicitly.
    if (key.size() > 1000) {
      out += "? " + key + "\n";
      out.append(indent, ' ');
    } else {
      out += key;
    }
    out.push_back(':');
    if (!IsBlock(v)) {
      out.push_back(' ');
      AppendScalar(out, v);
      out.push_back('\n');
    } else if (v.is_object()) {
      out.push_back('\n');
      WriteMap(out, v.as_object(), indent + 2, false);
    } else {
      out.push_back('\n');
      WriteSequence(out, v.as_array(), indent, false);
    }
  }
}

void WriteSequence(std::string& out, const json::Array& a, int indent, bool inline_first) {
  bool first = true;
  for (const json::Value& v : a) {
    if (!first || !inline_first) out.append(indent, ' ');
    first = false;
    out += "- ";
    if (!IsBlock(v)) {
      AppendScalar(out, v);
      out.push_back('\n');
    } else if (v.is_object()) {
      WriteMap(out, v.as_object(), indent + 2, true);
    } else {
      WriteSequence(out, v.as_array(), indent + 2, true);
    }
  }
}

}  // namespace

std::string Write(const json::Value& v) {
  std::string out;
  if (!IsBlock(v)) {
    AppendScalar(out, v);
    out.push_back('\n');
  } else if (v.is_object()) {
    WriteMap(out, v.as_object(), 0, false);
  } else {
    WriteSequence(out, v.as_array(), 0, false);
  }
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendDoubleQuoted(out, text);
  return out;
}

std::string WriteAll(const std::vector<json::Value>& docs) {
  std::string out;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += "---\n";
    out += yaml::Write(docs[i]);
  }
  return out;
}

}  // namespace morlisk::yaml
