// A small HTML page template that escapes every value by the place it lands in: element text,
// a quoted attribute value, a URL attribute or script data. The place is worked out once, when
// the template is parsed, from the markup around each value; a value in a place that has no
// safe escape (a style sheet, an event handler, an unquoted attribute) is refused then. Only a
// value of the type TrustedHtml goes into the page as it is, and only into element text.
//
// Syntax: {{name}} a value; {{#name}}...{{/name}} a section, repeated for each element of a
// list (with the element as the innermost scope), shown once for yes, a non-empty text or a
// record, left out otherwise; {{^name}}...{{/name}} shown only when the section would not be;
// {{.}} the current element itself. Names are looked up from the innermost scope outwards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace morlisk::report {

// Markup made by the program itself, inserted without escaping.
class TrustedHtml {
 public:
  explicit TrustedHtml(std::string html) : html_(std::move(html)) {}
  const std::string& html() const { return html_; }

 private:
  std::string html_;
};

// The values a template renders.
class Data {
 public:
  using List = std::vector<Data>;
  using Record = std::map<std::string, Data, std::less<>>;

  Data() : v_(false) {}
  Data(bool b) : v_(b) {}
  Data(const char* s) : v_(std::string(s)) {}
  Data(std::string s) : v_(std::move(s)) {}
  Data(std::string_view s) : v_(std::string(s)) {}
  Data(int64_t n) : v_(std::to_string(n)) {}
  Data(int n) : v_(std::to_string(n)) {}
  Data(TrustedHtml h) : v_(std::move(h)) {}
  Data(List l) : v_(std::move(l)) {}
  Data(Record r) : v_(std::move(r)) {}

  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const TrustedHtml* trusted() const { return std::get_if<TrustedHtml>(&v_); }
  const bool* yes() const { return std::get_if<bool>(&v_); }
  const List* list() const { return std::get_if<List>(&v_); }
  const Record* record() const { return std::get_if<Record>(&v_); }

 private:
  std::variant<bool, std::string, TrustedHtml, List, Record> v_;
};

// Where in the page a value lands, which decides its escape.
enum class Place { kText, kAttribute, kUrlStart, kUrlRest, kScript };

class Template {
 public:
  // Parses the page text; fails on unbalanced sections and on values in places without a
  // safe escape ("report: line 3: a value inside a style sheet cannot be escaped").
  static base::Result<Template> Parse(std::string_view name, std::string_view text);

  // Renders the page; fails on a name without a value or a value of the wrong kind.
  base::Result<std::string> Render(const Data& data) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

// The character reference of a markup character (& < > " '), or nullptr for any other.
const char* markupEntity(char c);
// The escapes, also used where the program writes markup itself.
std::string EscapeText(std::string_view s);
std::string EscapeUrl(std::string_view s, bool at_start);
std::string EscapeScript(std::string_view s);

}  // namespace morlisk::report
