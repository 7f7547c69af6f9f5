// Step variables: references written as ${name} (and a bare $name in paths, Redis keys and
// words, and object keys) inside the texts of a step, the escaping of a value for the text
// that holds it, and the walk over a step's texts that filling and checking share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvinth/step.h"
#include "json/value.h"

namespace morlisk::corvinth {

// The texts of a step, by how a reference in them counts and how a value is escaped.
enum TextClass {
  kBodyText = 0,      // texts inside Body: braced references, no escaping
  kWordText = 1,      // RedisKey, Key, each word of Args: braced and bare, no escaping
  kPathText = 2,      // Path: braced and bare, inPath
  kSqlText = 3,       // SQL: braced, single quotes doubled
  kDocumentText = 4,  // Document: braced, inJSON
  kHeaderText = 5,    // header values: like body texts, and they must stay on one line
};

using TextFn = std::function<std::string(const std::string& text, TextClass cls)>;

// Applies `fn` to every substitutable text of the step and stores the results: Path, RedisKey,
// Key, each word of Args, SQL, Document, every text inside Body, every header value.
void texts(Step& step, const TextFn& fn);
// The same walk without changing anything.
void visitTexts(const Step& step, const std::function<void(const std::string&, TextClass)>& fn);

// A new value with every text replaced by fn(text); object keys stay.
json::Value walk(const json::Value& value,
                 const std::function<std::string(const std::string&)>& fn);

// Every byte but ASCII letters, digits and "-", "_", ".", "~" as "%" and two upper-case hex digits.
std::string inPath(std::string_view text);
// The text as it stands between the quotes of a JSON string written by the system's writer.
std::string inJSON(std::string_view text);
// The text for the inside of an SQL string literal.
std::string inSQL(std::string_view text, SqlQuoting quoting);

// Every form in which a value can appear once filled into a step (beside the value itself),
// so that hiding a secret can hide these forms too.
std::vector<std::string> FilledForms(std::string_view value);

// Whether a text may not stand in a header: it holds a line break or a NUL byte.
bool breaksHeader(std::string_view text);

}  // namespace morlisk::corvinth
