// Scenario variables inside JSON: a JSON text whose whole content is "$" and a name (a letter
// or "_", then letters, digits or "_"). Steps bind them through the matcher and later steps
// use them in bodies, headers and query documents; these are the operations on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "jsonmatch/jsonmatch.h"

namespace morlisk::jsonmatch {

// The variable's name (without "$") when the value is a variable text.
std::optional<std::string> Var(const json::Value& v);

// Every variable met in a walk of the value (arrays in index order, members in byte order),
// once per occurrence; member names are never variables.
std::vector<std::string> Names(const json::Value& v);

// Every variable written as a whole JSON string literal in a text that need not be valid JSON,
// in the order of the text, once per occurrence; a literal that is a member name (followed by
// white space and ":") does not count, nor does "$x" inside a longer literal.
std::vector<std::string> NamesInText(std::string_view text);

// Whether the value holds an exact block at any depth.
bool HasExactly(const json::Value& v);

// The value with every variable replaced by "*" and every exact block by its content.
json::Value Blank(const json::Value& v);

// The value with every variable that `vars` holds replaced by its bound value; the others stay
// as they are.
json::Value Fill(const json::Value& v, const Vars& vars);

// The text with every variable literal that is no member name and that `vars` holds replaced,
// quotes included, by its bound value written as JSON in the system's form.
std::string FillText(std::string_view text, const Vars& vars);

}  // namespace morlisk::jsonmatch
