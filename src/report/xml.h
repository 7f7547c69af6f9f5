// A small XML writer: elements with attributes in the order given, two spaces of indentation
// per level, character data on the line of its element, and the escapes that keep any text,
// line ends and control characters included, readable by every XML parser.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morlisk::report {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<XmlElement> children;
};

// The document: the XML declaration on its own line, the element tree and a final line feed.
std::string WriteXml(const XmlElement& root);

// A text for an attribute value or character data: markup characters, quotes, tab, line feed
// and carriage return as character references; a character that XML does not allow (or a byte
// that is not UTF-8) as U+FFFD.
std::string EscapeXml(std::string_view s);

}  // namespace morlisk::report
