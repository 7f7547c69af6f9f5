/*
 * Builds the HTTP answers of the web interface, from JSON values and errors to files on disk. Most
 * of the logic is in serveFile: it checks the file, settles If-Modified-Since before reading any
 * content, then loads the whole file and chooses between 200, 206 and 416 with the help of
 * rangeOf. Dates leave through httpDate and come back through parseHttpDate, both in whole seconds
 * of GMT. Every path through serveFile sends one answer and returns.
 */
#include "ui/answers.h"

#include <ctime>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "http/router.h"

namespace morlisk::ui {

namespace {

// Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r fills the caller's own struct, so
// requests on several threads do not share a buffer.
std::string httpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<int64_t> parseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

std::optional<int64_t> number(std::string_view s) {
  // Eighteen digits stay below 10^18, which fits int64_t, so the loop cannot overflow. Signs are
  // refused as well.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Both ends are inclusive. They describe a usable slice only while satisfiable is true.
struct byteRange {
  int64_t first = 0, last = 0;
  bool satisfiable = true;
};

// A single range of a "bytes=" header; none for anything else, which is then ignored.
std::optional<byteRange> rangeOf(std::string_view header, int64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = base::TrimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = base::TrimSpace(spec.substr(0, dash));
  std::string_view b = base::TrimSpace(spec.substr(dash + 1));
  byteRange r;
  // The suffix form asks for the last bytes: "bytes=-500" of a 2000-byte file gives 1500 to 1999.
  // A suffix longer than the file gives the whole file.
  if (a.empty()) {
    std::optional<int64_t> n = number(b);
    if (!n) return std::nullopt;
    if (*n == 0) return byteRange{0, 0, false};
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
  } else {
    std::optional<int64_t> first = number(a);
    if (!first) return std::nullopt;
    r.first = *first;
    r.last = size - 1;
    if (!b.empty()) {
      std::optional<int64_t> last = number(b);
      // A range that ends before it starts is malformed and ignored, so the whole file is sent. An
      // end past the file is cut back: "bytes=90-200" of 100 bytes gives 90 to 99.
      if (!last || *last < *first) return std::nullopt;
      r.last = std::min(*last, size - 1);
    }
  }
  // Also catches an empty file, where first is 0 and size is 0, so no slice is ever taken from it.
  if (r.first >= size) r.satisfiable = false;
  return r;
}

}  // namespace

void writeJSON(http::ResponseWriter& w, const json::Value& value) {
  w.Send(200, {{"Content-Type", "application/json"}}, json::Write(value) + "\n");
}

void writeError(http::ResponseWriter& w, int status, const base::Error& err) {
  json::Object o;
  o["error"] = err.Text();
  w.Send(status, {{"Content-Type", "application/json"}}, json::Write(json::Value(o)) + "\n");
}

void notFound(http::ResponseWriter& w) { http::SendText(w, 404, "404 page not found"); }

std::string contentTypeOf(std::string_view path) {
  static const std::map<std::string_view, std::string_view> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name, as in "v1.2/readme", and is no
  // extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  auto it = types.find(path.substr(dot));
  return it == types.end() ? "application/octet-stream" : std::string(it->second);
}

void serveFile(const http::Request& req, http::ResponseWriter& w, const std::string& path) {
  base::Result<base::FileStamp> stamp = base::Stat(path);
  // A folder passes Stat, so the second check is what gives it the not-found answer.
  if (!stamp.ok() || !base::IsRegularFile(path)) {
    notFound(w);
    return;
  }
  // HTTP dates have no fractions. With them kept, a file changed at 10.5 s would look newer than
  // the 10 s the client was told, and would never get a 304.
  int64_t modified = stamp->mtime_nanos / 1000000000;
  std::string last_modified = httpDate(modified);
  std::string since = req.headers.Value("If-Modified-Since");
  if (!since.empty()) {
    std::optional<int64_t> t = parseHttpDate(since);
    if (t && modified <= *t) {
      w.Send(304, {{"Last-Modified", last_modified}}, "");
      return;
    }
  }
  base::Result<std::string> data = base::ReadFile(path);
  if (!data.ok()) {
    writeError(w, 500, data.error());
    return;
  }
  // Taken from the bytes just read and not from the earlier stamp, so the range always fits the
  // data even if the file changed in between.
  int64_t size = static_cast<int64_t>(data->size());
  http::Headers h{{"Content-Type", contentTypeOf(path)},
                  {"Last-Modified", last_modified},
                  {"Accept-Ranges", "bytes"}};
  std::string range = req.headers.Value("Range");
  std::string if_range = req.headers.Value("If-Range");
  std::optional<byteRange> r;
  // With If-Range, the range counts only if the client's date is exactly the current one.
  // Otherwise the whole file is sent, since a part of the new file would not fit the old part the
  // client holds.
  if (!range.empty() && (if_range.empty() || if_range == last_modified)) r = rangeOf(range, size);
  if (r && !r->satisfiable) {
    http::SendText(w, 416, "invalid range: failed to overlap",
                   {{"Content-Range", "bytes */" + std::to_string(size)}});
    return;
  }
  if (r) {
    h.Set("Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) +
                               "/" + std::to_string(size));
    w.Send(206, std::move(h),
           data->substr(static_cast<size_t>(r->first), static_cast<size_t>(r->last - r->first + 1)));
    return;
  }
  w.Send(200, std::move(h), std::move(*data));
}

}  // namespace morlisk::ui
