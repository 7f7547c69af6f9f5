/*
 * Checks the variable references of a parsed file and later fills them with values. checkVars goes
 * through the steps in the order they run and carries along the list of names captured so far; for
 * each step, vars records in Uses the references that have a value by then. Step::Fill replaces
 * only names listed in Uses, so it depends on that pass having run. Both sides go over the same
 * texts with the same classes, checking through forTexts and filling through texts, and the class
 * decides which reference shapes count and how a value is escaped.
 */
#include "corvinth/vars.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "corvinth/parse_state.h"
#include "corvinth/text.h"
#include "jsonmatch/vars.h"

namespace morlisk::corvinth {
namespace {

// Group 1 is the name without "${" and "}".
const re2::RE2& braced() {
  static const re2::RE2& re = *Compile(R"re(\$\{([A-Za-z_][A-Za-z0-9_]*)\})re");
  return re;
}

// Cannot match "${id}", since a letter or '_' must follow the '$'; running this after braced()
// therefore finds no reference twice.
const re2::RE2& bare() {
  static const re2::RE2& re = *Compile(R"re(\$([A-Za-z_][A-Za-z0-9_]*))re");
  return re;
}

// Both shapes in one pattern, so that a filled value is never read again for references.
const re2::RE2& either() {
  static const re2::RE2& re =
      *Compile(R"re(\$\{([A-Za-z_][A-Za-z0-9_]*)\}|\$([A-Za-z_][A-Za-z0-9_]*))re");
  return re;
}

// In the other classes a bare $name is ordinary text to Fill and stays as written.
bool Bare(TextClass cls) { return cls == kWordText || cls == kPathText; }

struct Ref {
  std::string text;
  std::string name;
  bool braced;
};

// Collects the matches from left to right without overlap. Each match has at least two bytes, so
// pos moves forward every time and the loop ends.
void FindRefs(const re2::RE2& re, std::string_view text, bool is_braced, std::vector<Ref>& refs) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[2];
  size_t pos = 0;
  while (pos < text.size() && re.Match(input, pos, input.size(), re2::RE2::UNANCHORED, m, 2)) {
    refs.push_back(Ref{std::string(m[0]), std::string(m[1]), is_braced});
    pos = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
  }
}

bool Has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Builds a new tree from the leaves up; numbers, booleans and nulls are copied as they are.
json::Value walk(const json::Value& value,
                 const std::function<std::string(const std::string&)>& fn) {
  switch (value.type()) {
    case json::Value::Type::kString:
      return json::Value(fn(value.as_string()));
    case json::Value::Type::kArray: {
      json::Array out;
      out.reserve(value.as_array().size());
      for (const auto& v : value.as_array()) out.push_back(walk(v, fn));
      return json::Value(std::move(out));
    }
    case json::Value::Type::kObject: {
      json::Object out;
      for (const auto& [k, v] : value.as_object()) out.emplace(k, walk(v, fn));
      return json::Value(std::move(out));
    }
    default:
      return value;
  }
}

namespace {

template <typename Fn>
void visitValue(const json::Value& value, Fn& fn) {
  switch (value.type()) {
    case json::Value::Type::kString:
      fn(value.as_string(), kBodyText);
      return;
    case json::Value::Type::kArray:
      for (const auto& v : value.as_array()) visitValue(v, fn);
      return;
    case json::Value::Type::kObject:
      for (const auto& [k, v] : value.as_object()) visitValue(v, fn);
      return;
    default:
      return;
  }
}

// Every text of a step that may hold references, in a fixed order, with its class.
template <typename Fn>
void forTexts(const Step& s, Fn&& fn) {
  fn(s.Path, kPathText);
  fn(s.RedisKey, kWordText);
  fn(s.Key, kWordText);
  for (const auto& w : s.Args) fn(w, kWordText);
  fn(s.SQL, kSqlText);
  fn(s.Document, kDocumentText);
  if (s.Body) visitValue(*s.Body, fn);
  for (const auto& [k, v] : s.Headers) fn(v, kHeaderText);
}

}  // namespace

// Args, Body and Headers are built anew and then assigned, so `fn` sees the old values while it
// runs.
void texts(Step& s, const TextFn& fn) {
  s.Path = fn(s.Path, kPathText);
  s.RedisKey = fn(s.RedisKey, kWordText);
  s.Key = fn(s.Key, kWordText);
  if (!s.Args.empty()) {
    std::vector<std::string> args;
    args.reserve(s.Args.size());
    for (const auto& w : s.Args) args.push_back(fn(w, kWordText));
    s.Args = std::move(args);
  }
  s.SQL = fn(s.SQL, kSqlText);
  s.Document = fn(s.Document, kDocumentText);
  if (s.Body) s.Body = walk(*s.Body, [&](const std::string& t) { return fn(t, kBodyText); });
  if (!s.Headers.empty()) {
    HeaderMap headers;
    for (const auto& [k, v] : s.Headers) headers.emplace(k, fn(v, kHeaderText));
    s.Headers = std::move(headers);
  }
}

void visitTexts(const Step& s, const std::function<void(const std::string&, TextClass)>& fn) {
  forTexts(s, fn);
}

std::string inPath(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The loop variable has to be unsigned: with a signed char, bytes from 0x80 up would give
  // negative indexes into kHex. '/' is 0x2F and becomes "%2F"; "é" is two bytes and becomes
  // "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string inJSON(std::string_view text) {
  std::string quoted = json::QuoteString(text);
  // Drops the quotes that QuoteString puts around the text, as the document already has its own
  // around the reference.
  return quoted.substr(1, quoted.size() - 2);
}

std::string inSQL(std::string_view text, SqlQuoting quoting) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // Doubles the character by adding it a second time: O'Brien becomes O''Brien. A backslash is
    // doubled only under kBackslash, where it would otherwise escape the character after it.
    if (c == '\'' || (c == '\\' && quoting == SqlQuoting::kBackslash)) out += c;
  }
  return out;
}

std::vector<std::string> FilledForms(std::string_view value) {
  std::vector<std::string> forms = {inPath(value), inSQL(value, SqlQuoting::kStandard),
                                    inSQL(value, SqlQuoting::kBackslash), inJSON(value)};
  // unique removes only neighbours that are equal, so the forms must be sorted first. For "a b"
  // the path form "a%20b" remains, and the forms equal to the value are dropped.
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  forms.erase(std::remove(forms.begin(), forms.end(), std::string(value)), forms.end());
  return forms;
}

bool breaksHeader(std::string_view text) {
  // The length is given because the list holds a NUL; without it the view would end there and a
  // NUL in the text would go unnoticed.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Works on a copy and leaves this step as it is. A refused header value does not end the walk at
// once; the first such failure is returned after all texts are filled.
base::Result<Step> Step::Fill(const jsonmatch::Vars& values, SqlQuoting quoting) const {
  Step copy = *this;
  if (Uses.empty()) return copy;
  std::optional<base::Error> failure;
  auto repl = [&](const std::string& name, const std::string& ref, TextClass cls,
                  const std::string& header) -> std::string {
    auto it = values.find(name);
    // A name needs both a value and an entry in Uses. Otherwise the reference is put back as
    // written, so a name that the check did not find captured above stays visible even if `values`
    // has it.
    if (it == values.end() || !Has(Uses, name)) return ref;
    std::string v = jsonmatch::Text(it->second);
    switch (cls) {
      case kPathText:
        return inPath(v);
      case kSqlText:
        return inSQL(v, quoting);
      case kDocumentText:
        return inJSON(v);
      case kHeaderText:
        if (breaksHeader(v) && !failure) {
          failure =
              base::Errorf("header '%s' cannot take %s: its value holds a line break", header, ref);
        }
        return v;
      default:
        return v;
    }
  };
  // Copies the text between references and puts values in their place, in one pass. With id = 7
  // the word "a$id-${id}" matches at 1 and goes on from 4, matches again at 5 and ends at 10,
  // giving "a7-7".
  auto subst = [&](const std::string& text, TextClass cls, const std::string& header) {
    const re2::RE2& re = Bare(cls) ? either() : braced();
    std::string out;
    re2::StringPiece input(text);
    re2::StringPiece m[3];
    size_t pos = 0;
    while (pos < text.size() && re.Match(input, pos, input.size(), re2::RE2::UNANCHORED, m, 3)) {
      size_t at = static_cast<size_t>(m[0].data() - text.data());
      out.append(text, pos, at - pos);
      // Group 1 is set for the braced shape and group 2 for the bare one; a group that took no
      // part has null data. braced() has no second group, but there group 1 is always set.
      std::string name(m[1].data() ? m[1] : m[2]);
      out += repl(name, std::string(m[0]), cls, header);
      pos = at + m[0].size();
    }
    out.append(text, pos, std::string::npos);
    return out;
  };
  // Header texts pass through unchanged here because this callback does not get the header's name,
  // which the error message needs.
  texts(copy, [&](const std::string& text, TextClass cls) {
    return cls == kHeaderText ? text : subst(text, cls, "");
  });
  // Header values apart, with their names, for the refusal of a line break.
  HeaderMap headers;
  for (const auto& [k, v] : Headers) headers.emplace(k, subst(v, kHeaderText, k));
  if (!Headers.empty()) copy.Headers = std::move(headers);
  if (failure) return *failure;
  return copy;
}

// Captures in BeforeFlow and BeforeScenario are known to every scenario. Each scenario then works
// on its own copy of that list, so what one captures is unknown to the next, while names do carry
// over from stage to stage inside a scenario.
void parser::checkVars() {
  std::vector<std::string> known;
  row_ = 0;
  for (Step& s : file.BeforeFlow) known = vars(s, std::move(known));
  std::vector<std::string> start = known;
  for (Step& s : file.BeforeScenario) start = vars(s, std::move(start));
  for (Scenario& sc : scenarios) {
    row_ = sc.Row;
    std::vector<std::string> k = start;
    for (Stage& stage : sc.Stages) {
      for (Step& s : stage.Setup) k = vars(s, std::move(k));
      if (stage.When) k = vars(*stage.When, std::move(k));
      for (Step& s : stage.Thens) k = vars(s, std::move(k));
    }
  }
  row_ = -1;
}

// Returns `known` with the names this step adds. The caller passes the result on to the next step,
// so the order of calls decides what counts as captured.
std::vector<std::string> parser::vars(Step& step, std::vector<std::string> known) {
  step.Uses.clear();
  forTexts(step, [&](const std::string& text, TextClass cls) {
    if (text.find('$') == std::string::npos) return;
    std::vector<Ref> refs;
    FindRefs(braced(), text, true, refs);
    if (Bare(cls)) FindRefs(bare(), text, false, refs);
    // An unknown bare name that stands only after the '?' gives no warning, as '$' can be plain
    // text in a query: "/x?$top=5" passes silently, "/x/$top" is reported. Without a '?' the whole
    // text is searched.
    std::string_view before = std::string_view(text).substr(0, text.find('?'));
    for (const Ref& ref : refs) {
      if (Has(known, ref.name)) {
        step.Uses.push_back(ref.name);
      } else if (ref.braced || before.find(ref.text) != std::string_view::npos) {
        warnAt(step.Line, base::Format("%s is not captured above: it stays as it is", ref.text));
      }
    }
  });
  std::vector<std::string> names = varsOf(step.Headers, step.Body);
  // A mock's reply may use names from its own headers and body as well as those known before.
  // Neither is added to `known`, so later steps do not see the mock's names.
  if (step.Kind == KindKafkaMock) {
    if (step.Reply) {
      for (const auto& n : varsOf(step.Reply->Headers, step.Reply->Body)) {
        if (!Has(names, n) && !Has(known, n)) {
          errAt(step.Line, base::Format("$%s is not captured by the 'on' part of this mock", n));
        }
      }
    }
    return known;
  }
  if (!step.From.empty() && !Has(known, step.From)) {
    errAt(step.Line,
          base::Format("$%s has no value here: variables are captured by the checks above",
                       step.From));
  }
  if (!step.As.empty() && Has(known, step.As)) {
    errAt(step.Line,
          base::Format("$%s already has a value: choose another name after 'as'", step.As));
  }
  // Names in the filter must already have a value; unlike those in headers and body, they are not
  // added to `known`.
  if (step.Kind == KindMongoQuery) {
    for (const auto& n : jsonmatch::NamesInText(step.Document)) {
      if (!Has(known, n)) {
        errAt(step.Line,
              base::Format("$%s is not captured by a Then above: a filter only uses variables", n));
      }
    }
  }
  // These steps capture nothing from headers and body: each name there needs an earlier value, and
  // the list goes back without additions.
  if (step.Role == RoleAction || step.Negated || step.Still) {
    for (const auto& n : names) {
      if (Has(known, n)) continue;
      if (step.Negated || step.Still) {
        errAt(step.Line, base::Format("$%s is not captured by a Then above: 'Then not' and 'Then "
                                      "still' only compare",
                                      n));
      } else {
        errAt(step.Line,
              base::Format("$%s has no value here: variables are captured by the checks above", n));
      }
    }
    return known;
  }
  // A name that was known before can now be in the list twice; it is only searched for membership,
  // so this changes nothing.
  known.insert(known.end(), names.begin(), names.end());
  if (!step.As.empty()) known.push_back(step.As);
  return known;
}

}  // namespace morlisk::corvinth
