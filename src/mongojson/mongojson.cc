/*
 * Turns one Extended JSON text into BSON bytes and a list of top-level elements, with libbson as
 * reader and writer. Parse looks for the opening brace, lets libbson read the text, then scans the
 * raw text for what that reader lets pass: bad decimals and text after the document. A Document
 * keeps the bytes, and Canonical and Relaxed decode them anew on each call.
 */
#include "mongojson/mongojson.h"

#include <bson/bson.h>

#include <memory>

#include "base/format.h"
#include "json/scan.h"
#include "json/value.h"

namespace morlisk::mongojson {

namespace {

struct BsonFree {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonFree>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The string token that begins at `start` (a quote), with its quotes; empty when unterminated.
std::string_view StringToken(std::string_view text, size_t start) {
  size_t end = json::EndOfValue(text, start);
  return end == std::string_view::npos ? std::string_view() : text.substr(start, end - start);
}

std::string Unquote(std::string_view token) {
  // Without a backslash the text between the quotes is already the value; only escapes need the
  // JSON parser.
  if (token.find('\\') == std::string_view::npos)
    return std::string(token.substr(1, token.size() - 2));
  auto v = json::Parse(token);
  return v.ok() && v->is_string() ? v->as_string() : std::string();
}

// The reader turns a $numberDecimal text that is no decimal into NaN without a word; every such
// text of the document is checked here instead.
base::Result<void> CheckDecimals(std::string_view text) {
  // Walks the string tokens at any depth without tracking the nesting. Strings are jumped over
  // whole, so a quote or "$numberDecimal" inside another text is not taken for a key.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::string_view key = StringToken(text, i);
    if (key.empty()) return base::Ok();
    i += key.size() - 1;
    if (Unquote(key) != "$numberDecimal") continue;
    size_t j = i + 1;
    while (j < text.size() && IsSpace(text[j])) ++j;
    // A string with no colon after it is a value, not a key.
    if (j >= text.size() || text[j] != ':') continue;
    ++j;
    while (j < text.size() && IsSpace(text[j])) ++j;
    if (j >= text.size() || text[j] != '"') continue;
    std::string_view value = StringToken(text, j);
    if (value.empty()) return base::Ok();
    // Moves to the closing quote of the value, so that the loop goes on behind it.
    i = j + value.size() - 1;
    bson_decimal128_t decimal;
    std::string number = Unquote(value);
    if (!bson_decimal128_from_string(number.c_str(), &decimal)) {
      return base::Errorf("invalid $numberDecimal %s", value);
    }
  }
  return base::Ok();
}

std::string ExtendedJson(const bson_t* doc, bool canonical) {
  size_t len = 0;
  char* text = canonical ? bson_as_canonical_extended_json(doc, &len)
                         : bson_as_relaxed_extended_json(doc, &len);
  if (text == nullptr) return "";
  std::string out(text, len);
  // The text belongs to libbson's allocator and is released with its own function, after the copy.
  bson_free(text);
  return out;
}

// libbson copies the bytes, so the result does not depend on the string's lifetime. It gives null
// for bytes that are no document, such as the empty string of a default Document; the writers then
// return "".
BsonPtr View(const std::string& bson) {
  return BsonPtr(bson_new_from_data(reinterpret_cast<const uint8_t*>(bson.data()), bson.size()));
}

}  // namespace

std::string Document::Canonical() const {
  BsonPtr doc = View(bson_);
  return doc ? ExtendedJson(doc.get(), true) : "";
}

std::string Document::Relaxed() const {
  BsonPtr doc = View(bson_);
  return doc ? ExtendedJson(doc.get(), false) : "";
}

base::Result<Document> Parse(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  if (start == text.size() || text[start] != '{') return base::Error("expected a document {...}");
  bson_error_t error;
  BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<ssize_t>(text.size()), &error));
  if (!doc) return base::Error(error.message);
  // Runs once the reader has accepted the text, so the reader's own errors come first.
  TRY(CheckDecimals(text));
  // The reader stops after the first document; a second one would be silently dropped.
  size_t end = json::EndOfValue(text, start);
  for (size_t i = end; i < text.size(); ++i) {
    if (!IsSpace(text[i])) return base::Error("unexpected text after the document");
  }
  Document out;
  out.bson_.assign(reinterpret_cast<const char*>(bson_get_data(doc.get())), doc->len);
  bson_iter_t iter;
  if (bson_iter_init(&iter, doc.get())) {
    while (bson_iter_next(&iter)) {
      // The writer takes whole documents only, so each value is wrapped in a document of its own
      // and the wrapper is cut off again.
      bson_t one = BSON_INITIALIZER;
      bson_append_value(&one, "v", 1, bson_iter_value(&iter));
      std::string value = ExtendedJson(&one, true);
      bson_destroy(&one);
      // The writer's form is { "v" : VALUE }.
      constexpr std::string_view kHead = "{ \"v\" : ";
      constexpr std::string_view kTail = " }";
      if (value.starts_with(kHead) && value.ends_with(kTail)) {
        // For the number 1 the text { "v" : { "$numberInt" : "1" } } loses 8 characters in front
        // and 2 at the end, which leaves { "$numberInt" : "1" }.
        value = value.substr(kHead.size(), value.size() - kHead.size() - kTail.size());
      }
      out.elements_.push_back(
          {std::string(bson_iter_key(&iter), bson_iter_key_len(&iter)), std::move(value)});
    }
  }
  return out;
}

}  // namespace morlisk::mongojson
