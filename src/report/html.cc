/*
 * Turns a page text into a tree of nodes and renders that tree with data. While parsing, a small
 * scanner is fed the literal text character by character, so that at each value its position in
 * the markup is known and the matching place is stored in the value's node. Rendering then walks
 * the tree with a stack of scopes and picks the escape from the stored place, without looking at
 * the markup again. Errors of both phases are returned as results that carry the template's name
 * and a line.
 */
#include "report/html.h"

#include <cctype>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "json/value.h"

namespace morlisk::report {

// One piece of a parsed page. For a section, text is its name and children its body; the other
// kinds leave children empty. Place has a meaning just for values, and line is kept for error
// messages.
struct Template::Node {
  enum class Kind { kLiteral, kValue, kSection, kInverted };
  Kind kind = Kind::kLiteral;
  std::string text;  // the literal, or the value's name
  Place place = Place::kText;
  int line = 1;
  std::vector<Node> children;
};

namespace {

// Where the scanner stands in the markup of the page text.
enum class State {
  kText,
  kLt,          // just after "<"
  kBang,        // after "<!"
  kTagName,
  kInTag,       // between attributes
  kAttrName,
  kAfterAttrName,
  kBeforeValue,
  kValueDq,
  kValueSq,
  kValueUnquoted,
  kComment,
  kRawText,     // the content of script or style
};

// The scanner's whole memory is in plain members, so copying a Scan takes a snapshot. Parse does
// this at the start of a section and compares the copy at its end.
struct Scan {
  State state = State::kText;
  // Tag and attribute names are gathered in lower case, which lets the comparisons below use
  // lower-case literals.
  std::string tag;
  bool closing = false;
  std::string attr;
  // Tells a value at the beginning of a quoted attribute from one that follows other content.
  bool value_started = false;
  std::string raw;      // "script" or "style" inside raw text
  std::string recent;   // the last characters of raw text, to find its end tag
  int dashes = 0;       // consecutive '-' in a comment or after "<!"
  char js_quote = 0;    // the open string quote in a script
  bool js_escape = false;
  int js_comment = 0;   // 1 line comment, 2 block comment
  // The character before, needed to see two-character marks such as //. It is 0 when that
  // character must not count as the first half of a new mark.
  char js_prev = 0;

  // Whether a section may end here when it began at `o`: the same place of the markup, where
  // the positions between and on attribute names of one tag count as one.
  bool Same(const Scan& o) const {
    auto between = [](State st) {
      return st == State::kTagName || st == State::kInTag || st == State::kAttrName ||
             st == State::kAfterAttrName;
    };
    // Lets a section add a whole attribute. After the tag name p, a section holding class="x"
    // begins in kTagName and ends in kInTag, which counts as the same place as long as the tag is
    // the same.
    if (between(state) && between(o.state)) return tag == o.tag && closing == o.closing;
    if (state != o.state) return false;
    switch (state) {
      case State::kValueDq:
      case State::kValueSq:
      case State::kValueUnquoted:
        return tag == o.tag && attr == o.attr;
      case State::kRawText:
        // The open quote and comment must match too, so a section cannot open a script string and
        // leave it open for the text behind it.
        return raw == o.raw && js_quote == o.js_quote && js_comment == o.js_comment;
      default:
        return true;
    }
  }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The cast is needed because std::tolower is undefined for negative values, which a plain char can
// have for bytes above 127.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Runs at the ">" of a tag. Only an opening script or style tag leads into raw text, with the
// script tracking reset; a closing one has closing set and leads back to text.
void EndTag(Scan& s) {
  if (!s.closing && (s.tag == "script" || s.tag == "style")) {
    s.state = State::kRawText;
    s.raw = s.tag;
    s.recent.clear();
    s.js_quote = 0;
    s.js_comment = 0;
    s.js_escape = false;
    s.js_prev = 0;
  } else {
    s.state = State::kText;
  }
}

void StartAttr(Scan& s, char c) {
  s.attr.assign(1, Lower(c));
  s.state = State::kAttrName;
}

// Tracks strings and comments of a script, so that values land only outside them.
void ScriptChar(Scan& s, char c) {
  if (s.js_comment == 1) {
    if (c == '\n') s.js_comment = 0;
  } else if (s.js_comment == 2) {
    if (s.js_prev == '*' && c == '/') {
      s.js_comment = 0;
      // Cleared so that the slash ending this comment does not pair with a following slash and
      // start a line comment.
      c = 0;
    }
  } else if (s.js_quote != 0) {
    // The character after a backslash is passed over, so in "a\"b" the middle quote does not end
    // the string.
    if (s.js_escape) {
      s.js_escape = false;
    } else if (c == '\\') {
      s.js_escape = true;
    } else if (c == s.js_quote) {
      s.js_quote = 0;
    }
  } else if (s.js_prev == '/' && c == '/') {
    s.js_comment = 1;
  } else if (s.js_prev == '/' && c == '*') {
    s.js_comment = 2;
    c = 0;
  } else if (c == '"' || c == '\'' || c == '`') {
    s.js_quote = c;
  }
  s.js_prev = c;
}

// Advances the scanner by one character of literal text. Parse feeds the literals in page order
// and never the values, so the state carries over from one side of a value to the other.
void Feed(Scan& s, char c) {
  switch (s.state) {
    case State::kText:
      if (c == '<') s.state = State::kLt;
      return;
    case State::kLt:
      if (c == '!') {
        s.state = State::kBang;
        s.dashes = 0;
      } else if (c == '/') {
        s.state = State::kTagName;
        s.tag.clear();
        s.closing = true;
      } else if (std::isalpha(static_cast<unsigned char>(c))) {
        s.state = State::kTagName;
        s.tag.assign(1, Lower(c));
        s.closing = false;
      } else {
        s.state = State::kText;
      }
      return;
    case State::kBang:
      if (c == '-') {
        if (++s.dashes == 2) {
          s.state = State::kComment;
          // Counting starts anew, so the two dashes that open the comment are not taken for the
          // ones that close it.
          s.dashes = 0;
        }
      } else if (c == '>') {
        s.state = State::kText;  // a doctype
      }
      return;
    case State::kComment:
      // Tested before the count is updated, since the ">" itself sets it back to 0. More than two
      // dashes also end the comment.
      if (c == '>' && s.dashes >= 2) {
        s.state = State::kText;
      }
      s.dashes = c == '-' ? s.dashes + 1 : 0;
      return;
    case State::kTagName:
      if (IsSpace(c) || c == '/') {
        s.state = State::kInTag;
      } else if (c == '>') {
        EndTag(s);
      } else {
        s.tag += Lower(c);
      }
      return;
    case State::kInTag:
      if (c == '>') {
        EndTag(s);
      } else if (!IsSpace(c) && c != '/') {
        StartAttr(s, c);
      }
      return;
    case State::kAttrName:
      if (IsSpace(c)) {
        s.state = State::kAfterAttrName;
      } else if (c == '=') {
        s.state = State::kBeforeValue;
      } else if (c == '>') {
        EndTag(s);
      } else if (c == '/') {
        s.state = State::kInTag;
      } else {
        s.attr += Lower(c);
      }
      return;
    case State::kAfterAttrName:
      if (c == '=') {
        s.state = State::kBeforeValue;
      } else if (c == '>') {
        EndTag(s);
      } else if (!IsSpace(c) && c != '/') {
        StartAttr(s, c);
      }
      return;
    case State::kBeforeValue:
      s.value_started = false;
      if (c == '"') {
        s.state = State::kValueDq;
      } else if (c == '\'') {
        s.state = State::kValueSq;
      } else if (c == '>') {
        EndTag(s);
      } else if (!IsSpace(c)) {
        s.state = State::kValueUnquoted;
      }
      return;
    case State::kValueDq:
    case State::kValueSq:
      // Only the quote that opened the value closes it; the apostrophe in title="it's" is content.
      if (c == (s.state == State::kValueDq ? '"' : '\'')) {
        s.state = State::kInTag;
      } else {
        s.value_started = true;
      }
      return;
    case State::kValueUnquoted:
      if (IsSpace(c)) {
        s.state = State::kInTag;
      } else if (c == '>') {
        EndTag(s);
      }
      return;
    case State::kRawText: {
      // The script tracker sees the character first, but the end tag is looked for whatever it
      // reports, because in HTML an end tag closes a script even inside a string.
      if (s.raw == "script") ScriptChar(s, c);
      s.recent += Lower(c);
      std::string end = "</" + s.raw;
      // Keeps a sliding window as long as the searched text, 8 characters for a script. Once it
      // matches, scanning goes on in kTagName with the name already filled in, and the next ">"
      // returns to text.
      if (s.recent.size() > end.size()) s.recent.erase(0, s.recent.size() - end.size());
      if (s.recent == end) {
        s.state = State::kTagName;
        s.tag = s.raw;
        s.closing = true;
        s.raw.clear();
      }
      return;
    }
  }
}

bool UrlAttribute(std::string_view attr) {
  return attr == "href" || attr == "src" || attr == "action" || attr == "formaction" ||
         attr == "xlink:href" || attr == "poster" || attr == "cite" || attr == "background";
}

// The place of a value at the scanner's position, or why no value may stand there.
base::Result<Place> PlaceOf(Scan& s) {
  // Besides naming the place, this changes the scan: a value in a quoted attribute counts as
  // content for whatever follows it.
  switch (s.state) {
    case State::kText:
      return Place::kText;
    case State::kValueDq:
    case State::kValueSq: {
      if (s.attr == "style" || s.attr.rfind("on", 0) == 0) {
        return base::Errorf("a value inside the attribute %s cannot be escaped", s.attr);
      }
      Place p = Place::kAttribute;
      // The flag is read before it is set. The other way round, the value in href="{{v}}" would
      // count as following itself and skip the scheme check.
      if (UrlAttribute(s.attr)) p = s.value_started ? Place::kUrlRest : Place::kUrlStart;
      s.value_started = true;
      return p;
    }
    case State::kRawText:
      // EscapeScript writes its own quotes, so a value fits only where a script expects an
      // expression.
      if (s.raw == "script" && s.js_quote == 0 && s.js_comment == 0) return Place::kScript;
      if (s.raw == "script") {
        return base::Error("a value inside a string or comment of a script cannot be escaped");
      }
      return base::Error("a value inside a style sheet cannot be escaped");
    case State::kComment:
    case State::kBang:
      return base::Error("a value inside a comment cannot be escaped");
    case State::kValueUnquoted:
    case State::kBeforeValue:
      return base::Error("a value of an attribute must stand in quotes");
    default:
      return base::Error("a value inside a tag must stand in a quoted attribute value");
  }
}

// A section whose end has not been met yet: its node collects the children, and at holds the
// scanner as it was at the start.
struct Open {
  Template::Node node;
  Scan at;
};

}  // namespace

const char* markupEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return nullptr;
  }
}

namespace {

void escapeInto(std::string& out, std::string_view s) {
  // Start of the stretch not copied yet. For "a<b" the loop meets the bracket at 1, appends "a"
  // and the entity, and sets this to 2; the append after the loop adds "b". A NUL has no entity
  // but is replaced as well.
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* entity = markupEntity(s[i]);
    if (entity == nullptr && s[i] != '\0') continue;
    out.append(s, plain, i - plain);
    out += entity != nullptr ? entity : "\xEF\xBF\xBD";
    plain = i + 1;
  }
  out.append(s, plain, s.size() - plain);
}

}  // namespace

std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  escapeInto(out, s);
  return out;
}

std::string EscapeUrl(std::string_view s, bool at_start) {
  if (at_start) {
    // A colon marks a scheme only when it comes before any slash, question mark or hash: "a/b:c"
    // stops at the slash and counts as relative. A leading space becomes part of the scheme, which
    // then matches none of the allowed ones.
    size_t end = s.find_first_of(":/?#");
    if (end != std::string_view::npos && s[end] == ':') {
      std::string scheme = base::ToLower(s.substr(0, end));
      if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#unsafe";
    }
  }
  // The percent sign is kept, so "a%20b" is not encoded twice. Ampersand and apostrophe are kept
  // too, which is why Value passes the result through EscapeText before it goes into an attribute.
  static constexpr std::string_view kKeep = "-._~:/?#[]@!$&'()*+,;=%";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += base::Format("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// The result includes the quotes, so a number, which Data stores as text, also arrives in the
// script as a string.
std::string EscapeScript(std::string_view s) { return json::QuoteString(s); }

base::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Scan scan;
  std::vector<Open> open;
  std::vector<Node> top;
  int line = 1;
  // The list that takes the next node: the innermost open section's children or the top level. It
  // is asked for anew each time, as the reference does not survive a push to or pop from open.
  auto current = [&]() -> std::vector<Node>& {
    return open.empty() ? top : open.back().node.children;
  };
  auto fail = [&](const base::Error& why) {
    return base::Errorf("%s: line %d: %v", name, line, why);
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find("{{", pos);
    std::string_view literal = text.substr(pos, start == std::string_view::npos ? text.npos
                                                                                : start - pos);
    if (!literal.empty()) {
      Node n;
      n.text = std::string(literal);
      // Taken before the newlines are counted, so the node carries the line on which it begins.
      n.line = line;
      for (char c : literal) {
        Feed(scan, c);
        if (c == '\n') ++line;
      }
      current().push_back(std::move(n));
    }
    if (start == std::string_view::npos) break;
    size_t end = text.find("}}", start + 2);
    if (end == std::string_view::npos) return fail(base::Error("a {{ without its }}"));
    std::string tag(base::TrimSpace(text.substr(start + 2, end - start - 2)));
    pos = end + 2;
    if (tag.empty()) return fail(base::Error("an empty {{}}"));
    char sigil = tag[0];
    if (sigil == '#' || sigil == '^') {
      Open o;
      o.node.kind = sigil == '#' ? Node::Kind::kSection : Node::Kind::kInverted;
      o.node.text = std::string(base::TrimSpace(tag.substr(1)));
      o.node.line = line;
      o.at = scan;
      open.push_back(std::move(o));
    } else if (sigil == '/') {
      std::string closing(base::TrimSpace(tag.substr(1)));
      if (open.empty() || open.back().node.text != closing) {
        return fail(base::Errorf("{{/%s}} closes no open section", closing));
      }
      if (!open.back().at.Same(scan)) {
        return fail(base::Errorf("the section %s ends in another place of the markup than it "
                                 "begins",
                                 closing));
      }
      // Moved out before the pop destroys it; after the pop, current() is the parent's list, where
      // the finished section belongs.
      Node done = std::move(open.back().node);
      open.pop_back();
      current().push_back(std::move(done));
    } else {
      auto place = PlaceOf(scan);
      if (!place.ok()) return fail(place.error());
      Node n;
      n.kind = Node::Kind::kValue;
      n.text = tag;
      n.place = *place;
      n.line = line;
      current().push_back(std::move(n));
    }
  }
  if (!open.empty()) {
    // fail reads this variable, so the message points at the line where the section began and not
    // at the end of the page.
    line = open.back().node.line;
    return fail(base::Errorf("the section %s is not closed", open.back().node.text));
  }
  Template t;
  t.name_ = std::string(name);
  // The tree is constant from here on, so copies of a Template can share it.
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(top));
  return t;
}

namespace {

using Node = Template::Node;

struct Renderer {
  std::string_view name;
  std::string out;
  // Pointers into the data given to Render, innermost last; nothing is copied. Render puts the
  // whole data in first, so the stack is not empty when "." asks for its back.
  std::vector<const Data*> scopes;

  const Data* Lookup(const std::string& key) const {
    if (key == ".") return scopes.back();
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      // Scopes that are not records are passed over. Inside a list of plain texts, a name is
      // therefore still found in the record around the list.
      if (const Data::Record* r = (*it)->record()) {
        auto found = r->find(key);
        if (found != r->end()) return &found->second;
      }
    }
    return nullptr;
  }

  base::Error Fail(const Node& n, std::string_view why) const {
    return base::Errorf("%s: line %d: %s %s", name, n.line, n.text, why);
  }

  base::Result<void> Value(const Node& n) {
    const Data* d = Lookup(n.text);
    if (d == nullptr) return Fail(n, "has no value");
    // Trusted markup is a type of its own and not text, so it has to be handled before the text
    // check below would reject it.
    if (const TrustedHtml* h = d->trusted()) {
      if (n.place != Place::kText) return Fail(n, "is markup, which belongs only in element text");
      out += h->html();
      return base::Ok();
    }
    const std::string* s = d->text();
    if (s == nullptr) return Fail(n, "is no text");
    switch (n.place) {
      case Place::kText:
      case Place::kAttribute:
        escapeInto(out, *s);
        break;
      case Place::kUrlStart:
      case Place::kUrlRest:
        // Two layers: first the URL escape, then the markup escape, since the URL stands inside an
        // attribute. "a b&c" becomes "a%20b&c" and then "a%20b&amp;c".
        out += EscapeText(EscapeUrl(*s, n.place == Place::kUrlStart));
        break;
      case Place::kScript:
        out += EscapeScript(*s);
        break;
    }
    return base::Ok();
  }

  static bool Shown(const Data& d) {
    if (const bool* b = d.yes()) return *b;
    if (const std::string* s = d.text()) return !s->empty();
    if (const Data::List* l = d.list()) return !l->empty();
    // Records and trusted markup are shown even when empty. The number 0 is shown as well, being
    // stored as the text "0".
    return true;
  }

  base::Result<void> Nodes(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::kLiteral:
          out += n.text;
          break;
        case Node::Kind::kValue:
          TRY(Value(n));
          break;
        case Node::Kind::kInverted: {
          const Data* d = Lookup(n.text);
          // A missing name is an error here too and not taken as "no", so a misspelled name does
          // not silently show the block.
          if (d == nullptr) return Fail(n, "has no value");
          if (!Shown(*d)) TRY(Nodes(n.children));
          break;
        }
        case Node::Kind::kSection: {
          const Data* d = Lookup(n.text);
          if (d == nullptr) return Fail(n, "has no value");
          if (const Data::List* l = d->list()) {
            for (const Data& e : *l) {
              scopes.push_back(&e);
              auto r = Nodes(n.children);
              // The scope is removed before the result is checked, so the stack is balanced on the
              // failing path as well.
              scopes.pop_back();
              TRY(r);
            }
          } else if (Shown(*d)) {
            // For yes or a text no scope is added, and "." inside the section still means the
            // surrounding element.
            bool scoped = d->record() != nullptr;
            if (scoped) scopes.push_back(d);
            auto r = Nodes(n.children);
            if (scoped) scopes.pop_back();
            TRY(r);
          }
          break;
        }
      }
    }
    return base::Ok();
  }
};

}  // namespace

base::Result<std::string> Template::Render(const Data& data) const {
  Renderer r{name_, {}, {&data}};
  TRY(r.Nodes(*nodes_));
  // A failure has returned above, so a partly rendered page is never handed out. The move is
  // spelled out because a member is not moved from implicitly on return.
  return std::move(r.out);
}

}  // namespace morlisk::report
