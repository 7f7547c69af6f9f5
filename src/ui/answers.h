// The answer forms of the web API: JSON, the JSON error form, the plain-text not-found answer,
// and files served with their content type, conditional requests and byte ranges.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"
#include "json/value.h"

namespace morlisk::ui {

// 200 with the value as compact JSON and a line end.
void writeJSON(http::ResponseWriter& w, const json::Value& value);
// The status with {"error": text} and a line end.
void writeError(http::ResponseWriter& w, int status, const base::Error& err);
// 404 "404 page not found" as plain text.
void notFound(http::ResponseWriter& w);
// By the file's extension; "application/octet-stream" when unknown.
std::string contentTypeOf(std::string_view path);
// The file at `path` as a static file server answers it: Last-Modified with If-Modified-Since
// (304), a single byte range (206, or 416 when it lies past the end), the whole file
// otherwise; a missing file gets the plain not-found answer.
void serveFile(const http::Request& req, http::ResponseWriter& w, const std::string& path);

}  // namespace morlisk::ui
