// The reader of MongoDB Extended JSON (canonical and relaxed) that checks the documents and
// filters of MongoDB steps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace morlisk::mongojson {

// A document: its elements in the order of the text, duplicate names kept.
class Document {
 public:
  struct Element {
    std::string Name;
    // The value in canonical Extended JSON, such as {"$numberInt":"1"}.
    std::string Value;
  };

  const std::vector<Element>& Elements() const { return elements_; }
  // The document in the BSON binary form.
  const std::string& Bson() const { return bson_; }
  // The document written as canonical and as relaxed Extended JSON.
  std::string Canonical() const;
  std::string Relaxed() const;

 private:
  friend base::Result<Document> Parse(std::string_view text);
  std::string bson_;
  std::vector<Element> elements_;
};

// Reads one document. A reader error is returned as it is; a text that holds no document (empty,
// or a value other than an object) fails with "expected a document {...}", text after the
// document with "unexpected text after the document".
base::Result<Document> Parse(std::string_view text);

}  // namespace morlisk::mongojson
