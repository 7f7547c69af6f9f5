/*
 * Reads YAML text into trees of nodes through libyaml, turns nodes into typed values, records or
 * JSON, and writes JSON values back as block-style YAML. ParseAll lets a Reader feed parser events
 * into one detail::Tree, and for a text with a '*' it also bounds how large each document grows
 * once aliases are expanded. Callers hold Node handles, each a shared pointer to the tree plus a
 * raw pointer into it, and the Decode overloads and Record work on those. ToJson measures a tree
 * before it builds anything, since shared nodes are copied at each use and a cycle has no end. The
 * writing half knows nothing of nodes and starts from json::Value.
 */
#include "yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::yaml {

namespace detail {

// A node of a read text. Aliases share the node of their anchor, so a tree may hold a node
// more than once, or (an anchor holding its own alias) contain itself.
struct Data {
  Node::Kind kind = Node::Kind::kNull;
  int line = 0;
  // Filled for kScalar nodes only. The reader clears it for nulls, so "~", "null" and an absent
  // value look the same afterwards.
  std::string scalar;
  // As written: "?" for untagged plain nodes, "!" for untagged quoted and block scalars,
  // otherwise the tag with its handle resolved ("tag:yaml.org,2002:str" for "!!str").
  std::string tag;
  // Sequence elements, or mapping keys and values in turn.
  std::vector<const Data*> items;
};

// The nodes of every document of one text.
struct Tree {
  // A deque keeps its elements in place when it grows at the end. Items, anchors, the reader's
  // stack and Node handles all hold plain pointers to them, which a reallocating vector would
  // leave dangling.
  std::deque<Data> nodes;
};

}  // namespace detail

namespace {

using detail::Data;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Lines of read nodes start at 1, so 0 means that there is no node behind the handle.
int LineOf(const Data* d) { return d == nullptr ? 0 : d->line; }

// Whether a scalar may stand for something other than a text: written plain, or tagged with
// a core type other than str.
bool Untyped(const std::string& tag) {
  if (tag == "?") return true;
  // The length test demands a name after the prefix. "tag:yaml.org,2002:int" passes, while "!"
  // (quoted) and a local tag such as "!size" do not, so those scalars stay texts.
  return tag.size() > kCoreTagPrefix.size() &&
         tag.compare(0, kCoreTagPrefix.size(), kCoreTagPrefix) == 0 &&
         tag != "tag:yaml.org,2002:str";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  // Empty input fails, which is what keeps a lone "+" or "-" from counting as an integer once its
  // sign is cut off.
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
  // Octal and hex take no sign: "-0x1F" falls through to the decimal test and fails at the 'x'.
  // "010" has no 'o', so it is the decimal number 10.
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

// Separates "no integer at all" from "an integer too big for int64_t", so that callers can word
// the two errors differently. *out is meaningful only with kOk.
IntResult ParseInt(std::string_view s, int64_t* out) {
  IntForm form = IntFormOf(s);
  if (form == IntForm::kNone) return IntResult::kNotInt;
  std::from_chars_result r;
  if (form == IntForm::kDecimal) {
    // from_chars accepts a leading '-' but not a '+'. Reading s[0] is fine here, because kDecimal
    // requires at least one digit.
    std::string_view d = s[0] == '+' ? s.substr(1) : s;
    r = std::from_chars(d.data(), d.data() + d.size(), *out, 10);
  } else {
    uint64_t u = 0;
    std::string_view d = s.substr(2);
    r = std::from_chars(d.data(), d.data() + d.size(), u, form == IntForm::kOctal ? 8 : 16);
    // The digits are read unsigned, so values from 0x8000000000000000 up fit in u but would turn
    // negative in the cast below.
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

// Cuts a number into views of `s` without computing its value: "-1.5e+3" gives neg, "1", "5" and
// "+3". Plain integers pass too, with no fraction and no exponent. The views live no longer than
// the text behind `s`.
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
  // "1." and ".5" are numbers, but a point alone, as in "." or "-.", is not. This also turns away
  // ".inf" and ".nan".
  if (p->int_digits.empty() && p->frac_digits.empty()) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    start = ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t digits = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // An 'e' must be followed by a digit, so "1e" and "1e+" are texts.
    if (i == digits) return false;
    p->exp = s.substr(start, i - start);
  }
  // Anything left over, as in "1.2.3" or "12px", means that the whole is no number.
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
  // Compares the whole text, not the body without its sign, so "+.nan" and "-.nan" are no special
  // floats.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Special::kNan;
  return Special::kNone;
}

// The JSON text of a core-schema number, or nullopt when it is none or JSON cannot write it
// (infinities, NaN, hex or octal integers beyond 64 bits).
std::optional<std::string> CoreNumberText(std::string_view s) {
  // Decimal integers do not go through ParseInt but take the float path below as digits, so an
  // integer longer than 64 bits keeps every digit.
  IntForm form = IntFormOf(s);
  if (form == IntForm::kOctal || form == IntForm::kHex) {
    int64_t v = 0;
    if (ParseInt(s, &v) != IntResult::kOk) return std::nullopt;
    return std::to_string(v);
  }
  FloatParts p;
  if (!SplitFloat(s, &p)) return std::nullopt;
  std::string out = p.neg ? "-" : "";
  // JSON allows no plus sign, no leading zeros and no bare point. "+007.50e+3" becomes "7.50e+3",
  // ".5" becomes "0.5", "1." becomes "1" and "000" becomes "0".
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

// Returns nullopt both for texts that are no number and for numbers that do not fit; *out_of_range
// is true only in the second case, for example for 1e400.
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
  // SplitFloat knows only decimal digits and would refuse "0x10", so these two forms are read as
  // integers and then widened, here to 16.0.
  if (form == IntForm::kOctal || form == IntForm::kHex) {
    int64_t v = 0;
    IntResult r = ParseInt(s, &v);
    if (r == IntResult::kOverflow) *out_of_range = true;
    if (r != IntResult::kOk) return std::nullopt;
    return static_cast<double>(v);
  }
  FloatParts p;
  if (!SplitFloat(s, &p)) return std::nullopt;
  // As in ParseInt, from_chars would refuse the leading plus that the core schema allows.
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

// Names a node for an error message. A quoted 5 is shown as "the text '5'" and a plain one as
// "'5'", which tells the user why a value that looks like a number was refused.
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
  // Only the first line is shown, to keep the message on one line. The dots are added when later
  // lines were dropped, and base::Shorten handles a first line over 60 bytes.
  std::string_view first = s.substr(0, s.find('\n'));
  std::string shown = first.size() > 60
                          ? base::Shorten(first, 60)
                          : std::string(first) + (first.size() < s.size() ? "..." : "");
  shown = "'" + shown + "'";
  return n.IsPlain() ? shown : "the text " + shown;
}

bool UntypedNode(const Node& n) { return n.data() != nullptr && Untyped(n.data()->tag); }

// Node::Scalar returns a reference, so nodes without a text need an empty string that outlives the
// call.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

base::Error DuplicateKey(int line, std::string_view key) {
  return base::Errorf("line %d: mapping key '%s' already defined", line, key);
}

}  // namespace

Node::Node() = default;
// `d` must point into `tree`. Each handle shares ownership of the whole tree, so a single Node
// kept by a caller keeps all documents of its text in memory.
Node::Node(std::shared_ptr<const detail::Tree> tree, const detail::Data* d)
    : tree_(std::move(tree)), d_(d) {}

Node::Kind Node::kind() const { return d_ == nullptr ? Kind::kNull : d_->kind; }

int Node::Line() const { return LineOf(d_); }

// Nulls and collections give the empty text, so test IsScalar first where an empty scalar and no
// scalar must be told apart.
const std::string& Node::Scalar() const {
  return d_ != nullptr && d_->kind == Kind::kScalar ? d_->scalar : EmptyText();
}

std::string Node::Tag() const { return d_ == nullptr ? "" : d_->tag; }

bool Node::IsPlain() const { return IsScalar() && d_->tag == "?"; }

// Anything but a sequence gives an empty list, not an error.
std::vector<Node> Node::Elements() const {
  std::vector<Node> out;
  if (!IsSequence()) return out;
  out.reserve(d_->items.size());
  for (const Data* e : d_->items) out.emplace_back(tree_, e);
  return out;
}

std::vector<std::pair<Node, Node>> Node::Entries() const {
  std::vector<std::pair<Node, Node>> out;
  if (!IsMap()) return out;
  out.reserve(d_->items.size() / 2);
  // Items alternate between keys and values: {a: 1, b: 2} is stored as a, 1, b, 2 and gives two
  // pairs. Testing i + 1 keeps the access to the value within the vector.
  for (size_t i = 0; i + 1 < d_->items.size(); i += 2) {
    out.emplace_back(Node(tree_, d_->items[i]), Node(tree_, d_->items[i + 1]));
  }
  return out;
}

namespace {
// The nodes of the tree that a document stands for, aliases expanded; fails past kMaxNodes
// nodes or kMaxBytes of text.
base::Result<size_t> Expanded(const Node& n);
}  // namespace

base::Result<Node> Parse(std::string_view text) {
  ASSIGN_OR_RETURN(std::vector<Node> docs, ParseAll(text));
  // A text without any document reads as a null node rather than as an error.
  if (docs.empty()) return Node();
  // A reader of one document would quietly drop the rest ("---", or text after a closed
  // flow collection).
  for (size_t i = 1; i < docs.size(); ++i) {
    // Later documents that are null are let through, so a text ending in a bare "---" still reads
    // as its first document.
    if (!docs[i].IsNull()) {
      return base::Errorf("yaml: line %d: text after the end of the document", docs[i].Line());
    }
  }
  return docs.front();
}

namespace {

// yaml-cpp's limit, kept so that documents it read still read.
constexpr size_t kMaxNesting = 2000;

// Builds the nodes of every document of a text from the parser's events, in one pass.
class Reader {
 public:
  // libyaml keeps a pointer to the input instead of copying it, and ParserError searches the text
  // again, so `text` must outlive the reader.
  explicit Reader(std::string_view text) : text_(text), tree_(std::make_shared<detail::Tree>()) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }
  // The parser struct owns buffers that the destructor frees, and a copy would free them a second
  // time.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Pulls events until the stream ends. Documents completed before a failure are dropped, since
  // the result is then the error alone.
  base::Result<std::vector<Node>> Read() {
    std::vector<Node> docs;
    for (;;) {
      yaml_event_t ev;
      if (yaml_parser_parse(&parser_, &ev) == 0) return ParserError();
      auto r = Handle(ev, docs);
      // The type is read before yaml_event_delete, which wipes the event. The event is deleted
      // before the result is looked at, so an error from Handle does not leak it.
      bool end = ev.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&ev);
      if (!r.ok()) return r.error();
      if (end) break;
    }
    return docs;
  }

 private:
  // A collection whose end event has not come yet. `flow` serves only ParserError, which words an
  // unclosed bracket differently.
  struct open {
    Data* node;
    bool flow;
  };

  // Applies one event to the tree. Nodes are attached to their parent when they start, and an end
  // event merely closes the collection, so `items` fills in text order.
  base::Result<void> Handle(const yaml_event_t& ev, std::vector<Node>& docs) {
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Anchors are valid within one document only: an alias cannot reach back past a "---". The
        // tree itself is kept, as all documents of the text share it.
        anchors_.clear();
        root_ = nullptr;
        break;
      case YAML_DOCUMENT_END_EVENT:
        docs.emplace_back(root_ == nullptr ? Node() : Node(tree_, root_));
        // Remembers that some document had content. ParserError needs it to tell stray text after
        // a document from a text that never began one.
        if (root_ != nullptr && root_->kind != Node::Kind::kNull) filled_ = true;
        break;
      case YAML_ALIAS_EVENT: {
        // The anchor is registered when its node starts, so an alias inside that very node is
        // found too and closes a cycle. Extent is where such cycles are detected.
        auto it = anchors_.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        if (it == anchors_.end()) {
          return base::Errorf("yaml: line %d: the referenced anchor is not defined",
                              ev.start_mark.line + 1);
        }
        Add(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& sc = ev.data.scalar;
        Data* d = New(ev, sc.anchor, sc.tag);
        bool plain = sc.style == YAML_PLAIN_SCALAR_STYLE;
        if (sc.tag == nullptr) d->tag = plain ? "?" : "!";
        // Copied by length, because an escape such as "\0" can put a zero byte in the middle of a
        // scalar.
        d->scalar.assign(reinterpret_cast<const char*>(sc.value), sc.length);
        // Only untagged plain scalars become nulls here. A quoted "null" has the tag "!" and stays
        // a text, and "!!null ~" stays a kScalar that Converter::Scalar resolves later.
        d->kind = plain && d->tag == "?" && IsNullWord(d->scalar) ? Node::Kind::kNull
                                                                  : Node::Kind::kScalar;
        if (d->kind == Node::Kind::kNull) d->scalar.clear();
        Add(d);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        // The stack holds the collections around this one, so the test lets 2000 levels open and
        // refuses the next.
        if (stack_.size() >= kMaxNesting) {
          return base::Errorf("yaml: line %d: document nested too deeply",
                              ev.start_mark.line + 1);
        }
        Data* d = seq ? New(ev, ev.data.sequence_start.anchor, ev.data.sequence_start.tag)
                      : New(ev, ev.data.mapping_start.anchor, ev.data.mapping_start.tag);
        if (d->tag.empty()) d->tag = "?";
        d->kind = seq ? Node::Kind::kSequence : Node::Kind::kMap;
        // The node must be added while its parent is still on top of the stack. After the push it
        // would become its own child.
        Add(d);
        bool flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        stack_.push_back({d, flow});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!stack_.empty()) stack_.pop_back();
        break;
      default:
        break;
    }
    return base::Ok();
  }

  // Creates a node in the tree but does not attach it; that is left to Add. Without a tag in the
  // text the field stays empty, and the caller fills in "?" or "!". A repeated anchor name
  // replaces the old entry, while aliases already resolved keep the earlier node.
  Data* New(const yaml_event_t& ev, const yaml_char_t* anchor, const yaml_char_t* tag) {
    Data& d = tree_->nodes.emplace_back();
    // libyaml counts lines from 0, messages count from 1.
    d.line = static_cast<int>(ev.start_mark.line) + 1;
    if (tag != nullptr) d.tag = reinterpret_cast<const char*>(tag);
    // An anchor names its node from here on, the node's own contents included.
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = &d;
    return &d;
  }

  // With nothing open the node is the root of the document, otherwise it joins the innermost open
  // collection. For mappings the events bring key and value in turn, which yields the pairing that
  // Entries relies on. Aliases pass the anchored node itself, not a copy.
  void Add(const Data* d) {
    if (stack_.empty()) {
      root_ = d;
    } else {
      stack_.back().node->items.push_back(d);
    }
  }

  // The parser's complaint, in the words this reader has always used where they differ.
  base::Error ParserError() {
    if (parser_.error == YAML_MEMORY_ERROR) return base::Error("yaml: out of memory");
    std::string problem = parser_.problem != nullptr ? parser_.problem : "cannot read the text";
    size_t line = 0;
    size_t pos = 0;
    // Reader errors, such as a bad encoding, come with an offset but no usable mark, so the line
    // is found by counting the line breaks before it.
    if (parser_.error == YAML_READER_ERROR) {
      // Clamped to the text, because `pos` is used below for iterator arithmetic and in substr,
      // which throws past the end.
      pos = std::min(parser_.problem_offset, text_.size());
      line = static_cast<size_t>(std::count(text_.begin(), text_.begin() + pos, '\n'));
    } else {
      pos = std::min(parser_.problem_mark.index, text_.size());
      line = parser_.problem_mark.line;
    }
    // The parser ends the last line of a text that lacks its line break.
    if (pos >= text_.size()) line = static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n'));
    // With nothing but white space left, the likely cause is a bracket that was never closed: for
    // "[1, 2" the open flow sequence on the stack selects "end of sequence flow not found".
    bool at_end = pos >= text_.size() ||
                  text_.find_first_not_of(" \t\r\n", pos) == std::string_view::npos;
    if (problem == "did not find expected <document start>") {
      problem = "text after the end of the document";
    } else if (problem == "did not find expected ',' or ']'" ||
               (at_end && !stack_.empty() && stack_.back().flow &&
                stack_.back().node->kind == Node::Kind::kSequence)) {
      problem = "end of sequence flow not found";
    } else if (problem == "did not find expected ',' or '}'" ||
               (at_end && !stack_.empty() && stack_.back().flow &&
                stack_.back().node->kind == Node::Kind::kMap)) {
      problem = "end of map flow not found";
    } else if (problem == "did not find expected node content" && stack_.empty() &&
               root_ == nullptr) {
      // Text that begins no node where a document would begin.
      problem = filled_ ? "text after the end of the document"
                    : base::Format("unexpected '%s'",
                                   base::Printable(text_.substr(pos, pos < text_.size() ? 1 : 0)));
    }
    // `line` counts from 0 in all the branches above.
    return base::Errorf("yaml: line %d: %s", line + 1, problem);
  }

  std::string_view text_;
  yaml_parser_t parser_;
  std::shared_ptr<detail::Tree> tree_;
  // Anchors of the current document, by name.
  std::unordered_map<std::string, Data*> anchors_;
  // Open collections from the outermost to the innermost.
  std::vector<open> stack_;
  // Null until the current document has its first node, which is what ParserError tests to see
  // that nothing was begun.
  const Data* root_ = nullptr;
  bool filled_ = false;
};

}  // namespace

base::Result<std::vector<Node>> ParseAll(std::string_view text) {
  std::vector<Node> out;
  // Building the tree allocates and may throw. Callers expect a Result, so exceptions are turned
  // into errors here.
  try {
    Reader reader(text);
    ASSIGN_OR_RETURN(out, reader.Read());
  } catch (const std::exception& e) {
    return base::Errorf("yaml: %s", e.what());
  }
  // Without an alias the tree is no larger than the text.
  if (text.find('*') != std::string_view::npos) {
    // The limits hold for each document by itself, not for their sum. The search for '*' is a
    // cheap filter: a star inside a quoted text runs this check as well.
    for (const Node& d : out) {
      auto size = Expanded(d);
      if (!size.ok()) return base::Errorf("yaml: %s", size.error().Text());
    }
  }
  return out;
}

base::Error TypeError(const Node& n, std::string_view want) {
  return base::Errorf("line %d: cannot read %s as %s", n.Line(), Describe(n), want);
}

base::Error DuplicateKeyError(const Node& key, std::string_view text) {
  return DuplicateKey(key.Line(), text);
}

// Takes any scalar whatever its tag, so a plain 5 or true reads as the text written. As in the
// overloads for numbers and booleans, null gives the empty value instead of an error.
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
  // The tag decides, not the look of the text: "5" in quotes and !!str 5 are refused, while !!int
  // "5" is accepted.
  if (!n.IsScalar() || !UntypedNode(n)) return TypeError(n, "an integer");
  // Parsed into a local, so `out` keeps its old value when an error is returned.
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

// Reuses the int64_t overload for nulls, tags and syntax, then narrows. With a 32-bit int,
// 3000000000 passes the first step and is refused by the second.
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
  if (n.IsScalar() && UntypedNode(n)) {
    // Only the spellings in BoolWord count, so YAML 1.1 words such as yes and on are errors here.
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
  if (n.IsScalar() && UntypedNode(n)) {
    bool out_of_range = false;
    // Integers are accepted too: 3 gives 3.0 and 0x10 gives 16.0.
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

// A constructor cannot return an error, so the first one is kept in err_ and reported by Done.
// Reading stops there, and Get still sees the fields before it. A null node is a record without
// fields.
Record::Record(const Node& n) : node_(n) {
  if (n.IsNull()) return;
  if (!n.IsMap()) {
    err_ = TypeError(n, "a map");
    return;
  }
  std::set<std::string> seen;
  for (auto& [k, v] : n.Entries()) {
    // A null key passes, since its Scalar() is empty, and becomes the field name "".
    if (!k.IsScalar() && !k.IsNull()) {
      err_ = TypeError(k, "a field name");
      return;
    }
    std::string key = k.Scalar();
    // Names are compared as texts after unquoting, so a and "a" in one map are duplicates.
    if (!seen.insert(key).second) {
      err_ = DuplicateKey(k.Line(), key);
      return;
    }
    // entries_ and keys_ grow together, and Done uses keys_[i] to find the line of entries_[i].
    entries_.emplace_back(std::move(key), v);
    keys_.push_back(k);
  }
}

// Returns a pointer into entries_, to be used only while this record exists, or nullptr when the
// field is absent. It does not mark the field as known; Take does.
const Node* Record::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Node* Record::Take(std::string_view key) {
  // Marked even when the field is absent. Done treats every field not named in a Take call as
  // unknown, so all Take calls must come before it.
  known_.insert(std::string(key));
  return Get(key);
}

// An error from the constructor comes first, because the entries are incomplete then. Otherwise
// the first unknown field in text order is reported.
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

// Serves one conversion: Size walks the nodes and remembers their extents, then Convert builds the
// value. built_ and sizes_ are never reset, so a new tree needs a new Converter.
class Converter {
 public:
  Converter(size_t max_nodes, const KeyText& plain_key)
      : max_nodes_(max_nodes), plain_key_(plain_key) {}

  // The number of nodes of the expanded tree under `n`, found before anything is built, in
  // time proportional to the distinct nodes: each shared node is counted once. The texts of
  // the expanded tree are bounded too: an alias of one long text copies it once per use.
  base::Result<size_t> Size(const Node& n) {
    if (n.data() == nullptr) return size_t{1};
    ASSIGN_OR_RETURN(extent e, Extent(n.data(), 0));
    return e.nodes;
  }

  base::Result<json::Value> Convert(const Node& n) { return Convert(n.tree(), n.data()); }

 private:
  base::Result<json::Value> Convert(const std::shared_ptr<const detail::Tree>& tree,
                                    const Data* d) {
    // Counts values while building, which holds the limit even apart from Size. Keys are not
    // counted, in line with Extent.
    if (++built_ > max_nodes_) return TooLarge();
    if (d == nullptr) return json::Value();
    switch (d->kind) {
      case Node::Kind::kScalar:
        return Scalar(d);
      case Node::Kind::kSequence: {
        json::Array arr;
        arr.reserve(d->items.size());
        for (const Data* e : d->items) {
          ASSIGN_OR_RETURN(json::Value v, Convert(tree, e));
          arr.push_back(std::move(v));
        }
        return json::Value(std::move(arr));
      }
      case Node::Kind::kMap: {
        json::Object obj;
        for (size_t i = 0; i + 1 < d->items.size(); i += 2) {
          const Data* k = d->items[i];
          // Extent skips keys, so a list or map used as a key is noticed only here.
          if (k->kind != Node::Kind::kScalar && k->kind != Node::Kind::kNull) {
            return TypeError(Node(tree, k), "a mapping key");
          }
          std::string key = KeyOf(k);
          // Compared after KeyOf, so two keys written differently collide when plain_key_ gives
          // them the same text.
          if (obj.count(key) != 0) return DuplicateKey(LineOf(k), key);
          ASSIGN_OR_RETURN(json::Value v, Convert(tree, d->items[i + 1]));
          obj.emplace(std::move(key), std::move(v));
        }
        return json::Value(std::move(obj));
      }
      case Node::Kind::kNull:
        break;
    }
    return json::Value();
  }

  // Without plain_key_ a key is its written text, and null is "". With it, a key that may be typed
  // is resolved first, so 0x1F is passed on as the number 31, while a quoted key keeps its text.
  std::string KeyOf(const Data* k) const {
    if (!plain_key_) return k->kind == Node::Kind::kScalar ? k->scalar : std::string();
    if (k->kind == Node::Kind::kNull) return plain_key_(json::Value());
    if (!Untyped(k->tag)) return k->scalar;
    return plain_key_(Scalar(k));
  }

  // The order is null, boolean, number, and then text for whatever is left. That last step also
  // takes .inf, .nan and oversized hex, for which JSON has no number, so they come out as strings.
  static json::Value Scalar(const Data* d) {
    const std::string& s = d->scalar;
    if (!Untyped(d->tag)) return json::Value(s);
    if (IsNullWord(s)) return json::Value();
    if (auto b = BoolWord(s)) return json::Value(*b);
    if (auto num = CoreNumberText(s)) return json::Value::NumberText(std::move(*num));
    return json::Value(s);
  }

  struct extent {
    // Size of the subtree with aliases expanded, or kInProgress while the node is still being
    // walked.
    size_t nodes = 0;
    size_t bytes = 0;
  };

  // Adds up a subtree from its children and stores the sum, so an alias costs one lookup. In [&a
  // [1, 2], *a, *a] the inner list counts 1 + 1 + 1 = 3 and the outer one 1 + 3 + 3 + 3 = 10,
  // though only four nodes are stored.
  base::Result<extent> Extent(const Data* d, int depth) {
    if (depth > kMaxDepth) return TooDeep(d);
    if (auto it = sizes_.find(d); it != sizes_.end()) {
      // Meeting a node whose walk has not finished means that it was reached from its own
      // contents, which only an alias can do.
      if (it->second.nodes == kInProgress) {
        return base::Errorf("line %d: an alias refers to a node that contains it", LineOf(d));
      }
      return it->second;
    }
    bool map = d->kind == Node::Kind::kMap;
    extent e{1, d->kind == Node::Kind::kScalar ? d->scalar.size() : 0};
    if (map || d->kind == Node::Kind::kSequence) {
      // The mark must be set before the children are visited, or a cycle would recurse until the
      // depth limit and be reported as mere nesting.
      sizes_[d] = extent{kInProgress, 0};
      for (size_t i = 0; i < d->items.size(); ++i) {
        const Data* child = d->items[i];
        if (map && i % 2 == 0) {
          // Keys count for their texts only: a collection is no key of a value.
          if (child->kind == Node::Kind::kScalar) e.bytes += child->scalar.size();
          continue;
        }
        ASSIGN_OR_RETURN(extent c, Extent(child, depth + 1));
        e.nodes += c.nodes;
        e.bytes += c.bytes;
        // Checked after each child, so doubling chains of aliases stop early. A child's node count
        // is within the limit itself, so the sum never exceeds twice the limit.
        if (e.nodes > max_nodes_ || e.bytes > kMaxBytes) return TooLarge();
      }
    }
    // Covers what the loop does not, such as a single scalar with a very long text.
    if (e.nodes > max_nodes_ || e.bytes > kMaxBytes) return TooLarge();
    sizes_[d] = e;
    return e;
  }

  base::Error TooLarge() const { return base::Error("document too large"); }
  base::Error TooDeep(const Data* d) const {
    return base::Errorf("line %d: document nested too deeply", LineOf(d));
  }

  static constexpr size_t kInProgress = std::numeric_limits<size_t>::max();

  size_t max_nodes_;
  // Held by reference, so the KeyText must outlive the converter.
  const KeyText& plain_key_;
  size_t built_ = 0;
  // Keyed by address: aliases share the node of their anchor and so find its entry.
  std::unordered_map<const Data*, extent> sizes_;
};

base::Result<size_t> Expanded(const Node& n) {
  // Size never calls KeyOf, so an empty KeyText is enough here.
  static const KeyText none;
  Converter c(kMaxNodes, none);
  return c.Size(n);
}

}  // namespace

base::Result<json::Value> ToJson(const Node& n, size_t max_nodes, const KeyText& plain_key) {
  Converter c(max_nodes, plain_key);
  // Has to come before Convert: it refuses cycles and oversized trees while nothing has been built
  // yet.
  TRY(c.Size(n));
  return c.Convert(n);
}

namespace {

bool IsFlowIndicator(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ','; }

// Characters that a YAML 1.1 reader refuses unescaped, takes for line breaks, or drops.
bool NeedsEscape(uint32_t r) {
  // Covers the C0 and C1 controls with DEL, the two Unicode line separators, the byte order mark
  // and two noncharacters. No value here exceeds 0xFFFF, which AppendDoubleQuoted relies on.
  return r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF ||
         r == 0xFFFE || r == 0xFFFF;
}

// Whether a text must be quoted so that YAML 1.1 and 1.2 readers take it for that very text.
// Errs on the side of quoting: a text starting with a digit may be a number, a date, a time or
// a sexagesimal number to some reader, so every such text is quoted.
bool NeedsQuotes(std::string_view s) {
  // Written bare, an empty text would read back as null.
  if (s.empty()) return true;
  // The longest of these words, "false", has five letters, so longer texts need no lower-casing.
  if (s.size() <= 5) {
    std::string lower = base::ToLower(s);
    for (std::string_view w : {"y", "n", "yes", "no", "on", "off", "true", "false", "null"}) {
      if (lower == w) return true;
    }
  }
  // Besides the indicators this catches signed numbers, ".5" and ".inf", "~" for null, and the
  // YAML 1.1 merge key "<<".
  constexpr std::string_view kFirst = "-?:,[]{}#&*!|>'\"%@`+.~<=\\ \t";
  if (IsDigit(s[0]) || kFirst.find(s[0]) != std::string_view::npos) return true;
  // A space at the end would be trimmed by a reader, and "a:" would be taken for a key.
  if (s.back() == ' ' || s.back() == ':') return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      // Line breaks count as controls, so a text with several lines is quoted and every scalar
      // stays on one output line.
      if (IsFlowIndicator(c) || c < 0x20 || c == 0x7F) return true;
      // A colon or '#' matters only next to white space: "a: b" and "a #b" are quoted, "a:b" and
      // "a#b" are not.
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
  // Writes exactly four hex digits, enough for the runes passed in. U+2028 is taken apart with
  // shifts 12, 8, 4 and 0 into 2, 0, 2 and 8.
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
    // Bytes that are no valid UTF-8 are replaced by U+FFFD. The output stays readable, but the
    // original bytes cannot be recovered from it.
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
  // Only a number held as a double can be NaN or infinite. YAML has spellings for these and JSON
  // has none, so they are handled before Text() is used.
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
  // Text that is no valid number is written as a quoted string. Beyond this point the code may
  // rely on a digit or a sign after the 'e'.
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
  // For "1e3" the mantissa "1" gets ".0", then come 'e', the added '+' and the "3". "-2.5E-7"
  // already has both parts and passes unchanged.
  if (mantissa.find('.') == std::string_view::npos) out += ".0";
  out.push_back(text[e]);
  if (text[e + 1] != '+' && text[e + 1] != '-') out.push_back('+');
  out.append(text, e + 1);
}

// Empty collections do not count as blocks: block style has no way to write them, so they go on
// the current line as [] or {}.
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
      // Callers test IsBlock first, so only empty arrays, and below only empty objects, get here.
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
    // Built apart from `out` so that its length can be measured as written, quotes and escapes
    // included.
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
      // A nested map must be indented deeper than its key, but a sequence may stay at the key's
      // column, as its dashes set it apart. {"a": {"b": 1}, "c": [2]} gives "a:", "  b: 1", "c:"
      // and "- 2".
      WriteMap(out, v.as_object(), indent + 2, false);
    } else {
      out.push_back('\n');
      WriteSequence(out, v.as_array(), indent, false);
    }
  }
}

// The "- " takes two columns, so nested content starts right after it and continues at indent + 2.
// [[1, 2], {"a": 3}] gives "- - 1", "  - 2" and "- a: 3".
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

// The result ends with a line break for every kind of value, which WriteAll needs to put its
// separators on lines of their own.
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

// Quotes even where NeedsQuotes would not ask for it.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendDoubleQuoted(out, text);
  return out;
}

std::string WriteAll(const std::vector<json::Value>& docs) {
  std::string out;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Separators go only between documents, so one document is written exactly as by Write, and an
    // empty list gives an empty text.
    if (i > 0) out += "---\n";
    out += yaml::Write(docs[i]);
  }
  return out;
}

}  // namespace morlisk::yaml
