/*
 * Submits a run over HTTP, then reads its event stream until an end event arrives, connecting
 * again when the stream breaks off. Run keeps the summary and the count of log bytes written
 * across connections, and follow handles one connection and updates both. Each connection is
 * expected to send the log from its beginning, so follow skips what was already written. Plain
 * requests go through call, which turns an answer other than 200 into an error in the server's
 * words.
 */
#include "server/client.h"

#include "agentapi/fields.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "json/value.h"
#include "model/errors.h"

namespace morlisk::server {
namespace {

// Bounds both the refusal text kept by follow and the part that answered parses. A JSON object cut
// off here does not parse, and the status line is used instead.
constexpr size_t kErrorBody = 65536;

// Stops reading a stream once the run's end message came.
const base::Error& endSeen() {
  // Returned from the chunk callback to break off the stream. follow looks at its own ended flag
  // before the result, so this error does not reach Run.
  static const base::Error e = base::Error::Sentinel("the run ended");
  return e;
}

}  // namespace

base::Error answered(int status, std::string_view body) {
  std::string text;
  base::Result<json::Value> v = json::Parse(body.substr(0, kErrorBody));
  if (v.ok() && v->is_object()) {
    if (const json::Value* e = v->Find("error"); e != nullptr && e->is_string()) text = e->as_string();
  }
  if (text.empty()) text = http::StatusLine(status);
  return model::Errorf("the server answered %d: %s", status, text);
}

// Only the team is escaped; the path goes into the URL as given, so callers pass it ready for use.
http::ClientRequest Client::request(const std::string& method, const std::string& path,
                                    const std::optional<std::string>& body) const {
  http::ClientRequest r;
  r.method = method;
  r.url = Base + "/t/" + base::PathEscape(Team) + "/api/" + path;
  r.headers.Add("Authorization", "Bearer " + Token);
  r.headers.Add("Content-Type", "application/json");
  if (body) r.body = *body;
  return r;
}

base::Result<http::ClientResponse> Client::call(const base::Context& ctx, const std::string& method,
                                                const std::string& path,
                                                const std::optional<std::string>& body) const {
  http::Client c;
  ASSIGN_OR_RETURN(http::ClientResponse res, c.Do(ctx, request(method, path, body)));
  if (res.status != 200) return answered(res.status, res.body);
  return res;
}

base::Result<bool> Client::follow(const base::Context& ctx, history::Summary& summary,
                                  size_t& offset, std::ostream& out) const {
  http::Client c;
  int status = 0;
  std::string refused;  // the body of an answer other than 200
  std::string pending;  // the part of a line that is still coming
  std::string event;
  size_t seen = 0;
  bool ended = false;
  // Handles one line of the event stream. The event's name is kept for the data line after it;
  // blank lines and comments such as ": ping" match neither prefix and do nothing.
  auto line = [&](std::string_view l) -> base::Result<void> {
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.starts_with("event: ")) {
      event = std::string(l.substr(7));
    } else if (l.starts_with("data: ")) {
      std::string_view data = l.substr(6);
      if (event == "end") {
        base::Result<json::Value> v = json::Parse(data);
        // Data that does not parse leaves the summary as it was, and the run still counts as
        // ended.
        if (v.ok()) (void)agentapi::Codec<history::Summary>::Decode(*v, summary, "");
        ended = true;
        return endSeen();
      }
      if (event == "log") {
        base::Result<json::Value> v = json::Parse(data);
        if (!v.ok() || !v->is_string()) return base::Ok();
        const std::string& text = v->as_string();
        size_t n = text.size();
        // offset counts the log bytes written over all connections, seen those received on this
        // one. With offset 6 and a first text of 12 bytes, seen is 0, so writing starts at byte 6
        // and offset becomes 12. Text that lies wholly below offset only moves seen.
        if (offset < seen + n) {
          size_t from = offset > seen ? offset - seen : 0;
          out << text.substr(from) << std::flush;
          offset = seen + n;
        }
        seen += n;
      }
    }
    return base::Ok();
  };
  base::Result<http::ClientResponse> res = c.Stream(
      ctx, request("GET", "runs/" + summary.ID + "/stream", std::nullopt),
      [&](const http::ClientResponse& head) -> base::Result<void> {
        // A refusal is let through here so that its body can be collected for the message.
        status = head.status;
        return base::Ok();
      },
      [&](std::string_view chunk) -> base::Result<void> {
        if (status != 200) {
          if (refused.size() < kErrorBody) refused += chunk.substr(0, kErrorBody - refused.size());
          return base::Ok();
        }
        pending += chunk;
        size_t start = 0;
        // A chunk may end in the middle of a line. Complete lines are handled, and the rest stays
        // in pending for the next chunk.
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
          TRY(line(std::string_view(pending).substr(start, nl - start)));
        }
        pending.erase(0, start);
        return base::Ok();
      });
  // Comes first because stopping at the end event makes the stream itself return an error.
  if (ended) return true;
  if (!res.ok()) return res.error();
  if (status != 200) return answered(status, refused);
  // The stream closed in good order but without an end event, which Run treats as a lost
  // connection.
  return base::Errorf("EOF");
}

base::Result<history::Summary> Client::Run(const base::Context& ctx,
                                           const history::Request& req, std::ostream& out) const {
  ASSIGN_OR_RETURN(http::ClientResponse res, call(ctx, "POST", "runs", agentapi::Encode(req)));
  ASSIGN_OR_RETURN(history::Summary summary, agentapi::Decode<history::Summary>(res.body));
  size_t offset = 0;
  int failed = 0;
  // An interrupted run is cancelled on the server, within a bound of its own.
  auto cancelled = [&]() -> base::Error {
    // The caller's context has already ended here, so a request under it could not go out. The
    // result is dropped: the caller gets the interruption, whether or not the cancel arrived.
    auto [cancel_ctx, cancel] = ctx.WithoutCancel().WithTimeout(std::chrono::seconds(10));
    (void)call(cancel_ctx, "POST", "runs/" + summary.ID + "/cancel", std::string("{}"));
    cancel();
    return *ctx.Err();
  };
  for (;;) {
    base::Result<bool> ended = follow(ctx, summary, offset, out);
    if (ended.ok() && *ended) return summary;
    if (ctx.Done()) return cancelled();
    // Counts the broken connections of the whole run, without a reset after progress: the sixth
    // one gives up. follow returns either true or an error, so there is an error to wrap.
    if (++failed > 5) {
      return base::Errorf("the connection with the server was lost: %w", ended.error());
    }
    if (!ctx.Sleep(pause)) return cancelled();
  }
}

base::Result<void> Client::JUnit(const base::Context& ctx, const std::string& id,
                                 const std::string& path) const {
  ASSIGN_OR_RETURN(http::ClientResponse res, call(ctx, "GET", "runs/" + id + "/junit.xml", std::nullopt));
  // The report is fetched first, so a refused request leaves no folder behind. A bare file name
  // needs no folder.
  std::string dir = base::DirName(path);
  if (!dir.empty() && dir != ".") TRY(base::MakeDirs(dir, 0755));
  return base::WriteFile(path, res.body, 0644);
}

}  // namespace morlisk::server
