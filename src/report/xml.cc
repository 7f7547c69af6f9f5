/*
 * Writes an element tree as an indented XML document. WriteXml adds the declaration and starts the
 * recursive Write at depth zero; attribute values and character data pass through EscapeXml on the
 * way out. Element and attribute names are written as given, so the caller must pass valid ones.
 */
#include "report/xml.h"

#include "base/text.h"
#include "report/html.h"

namespace morlisk::report {

namespace {

bool Allowed(uint32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

void Write(std::string& out, const XmlElement& e, int depth) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += '<';
  out += e.name;
  for (const auto& [k, v] : e.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    out += EscapeXml(v);
    out += '"';
  }
  out += '>';
  out += EscapeXml(e.text);
  // An element without children closes on its own line, so no white space is added to its text.
  if (!e.children.empty()) {
    for (const XmlElement& c : e.children) {
      out += '\n';
      Write(out, c, depth + 1);
    }
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }
  out += "</";
  out += e.name;
  out += '>';
}

}  // namespace

std::string EscapeXml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    uint32_t r = base::DecodeRune(s.substr(i), &len);
    // The range check must come before the cast: U+0126 cut to one byte would be 0x26, the
    // ampersand.
    const char* entity = r < 0x80 ? markupEntity(static_cast<char>(r)) : nullptr;
    if (entity != nullptr) {
      out += entity;
      i += len;
      continue;
    }
    switch (r) {
      // Written raw, a tab or line feed in an attribute value would be read back as a space, and a
      // carriage return in text as a line feed.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (r == base::kInvalidRune || !Allowed(r)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(i, len));
        }
    }
    // The loop depends on a decoded length of at least one, for invalid bytes too.
    i += len;
  }
  return out;
}

std::string WriteXml(const XmlElement& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  Write(out, root, 0);
  out += '\n';
  return out;
}

}  // namespace morlisk::report
