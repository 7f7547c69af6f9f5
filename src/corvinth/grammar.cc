#include "corvinth/grammar.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "corvinth/multiline.h"
#include "corvinth/text.h"
#include "jsonmatch/vars.h"

namespace morlisk::corvinth {
namespace {

using Groups = std::vector<std::string>;
using Reader = base::Result<std::string> (*)(Step&, const Groups&);

constexpr char kExpected[] =
    " (expected [HTTP] ... inputs [svc], [svc] [HTTP] responds NNN, [KAFKA_MESSAGE] "
    "inputs|outputs to (topic), "
    "[RABBITMQ] inputs|outputs to (exchange/routing.key) or (queue), [SQS] inputs|outputs to "
    "(queue), "
    "Mock [svc] [HTTP] ... responds NNN, Mock on (topic) ... outputs to (topic), [SQL] executes "
    "\"...\" on [svc], [svc] [SQL] query \"...\" (or [CRATE] for both), "
    "[MONGO] executes {...} on [svc], [svc] [MONGO] query (collection) {...}, "
    "[S3] inputs to (bucket/key) or [svc] [S3] outputs to (bucket/key), "
    "[REDIS] executes \"...\", [REDIS] key \"...\", [svc] [METRICS] name increases by N, [svc] "
    "[HTTP] GET /path responds NNN, "
    "Fault [svc] responds NNN|delays 3s|is unreachable|ends, Restart [svc] with env {...})";

constexpr Duration kSecond = std::chrono::seconds(1);

bool IsCheck(const Step& s) { return s.Role == RoleCheck; }

int Status(const std::string& digits) { return std::atoi(digits.c_str()); }

base::Result<void> readRequest(Step& step, const std::string& method, const std::string& path) {
  step.Method = base::ToUpper(method);
  step.Path = path;
  const auto& methods = httpMethods();
  if (std::find(methods.begin(), methods.end(), step.Method) == methods.end()) {
    return base::Errorf("unknown HTTP method '%s' (use %s)", method, base::Join(methods, ", "));
  }
  if (!path.starts_with("/")) return base::Errorf("HTTP path must start with '/': %s", path);
  return base::Ok();
}

base::Result<std::string> readHTTPMock(Step& s, const Groups& g) {
  s.Kind = KindHTTPMock;
  s.Service = g[1];
  s.Status = Status(g[4]);
  if (IsCheck(s)) return base::Error("Mock sets up a stub: write it before the When, without Then");
  TRY(readRequest(s, g[2], g[3]));
  return g[5];
}

base::Result<std::string> readFault(Step& s, const Groups& g) {
  s.Kind = KindFault;
  s.Service = g[1];
  if (IsCheck(s)) {
    return base::Error("Fault makes a service fail: write it before the When, without Then");
  }
  if (!g[2].empty()) {
    s.Status = Status(g[2]);
  } else if (!g[4].empty()) {
    ASSIGN_OR_RETURN(s.Delay, longDuration(g[4]));
  } else if (!g[5].empty()) {
    s.Unreachable = true;
  } else {
    s.Ends = true;
  }
  return g[3];
}

base::Result<std::string> readRestart(Step& s, const Groups& g) {
  s.Kind = KindRestart;
  s.Service = g[1];
  if (IsCheck(s)) {
    return base::Error("Restart is something Morlisk does: write it before the When, without Then");
  }
  return g[2];
}

bool Refused(const std::string& command) {
  static const char* const kRefused[] = {
      "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "MONITOR",  "BLPOP",    "BRPOP",
      "BLMOVE",    "BLMPOP",     "BRPOPLPUSH", "BZPOPMIN", "BZPOPMAX", "BZMPOP",
      "WAIT",      "MULTI",      "SHUTDOWN",   "SYNC",     "PSYNC"};
  for (const char* r : kRefused) {
    if (command == r) return true;
  }
  return false;
}

base::Result<std::string> readRedisExec(Step& s, const Groups& g) {
  s.Kind = KindRedisExec;
  if (IsCheck(s)) {
    return base::Error(
        "'executes' is an action; to check Redis use: Then [REDIS] key \"...\" with ...");
  }
  auto command = Unquote(g[1]);
  if (!command.ok()) return base::Errorf("invalid Redis command: %w", command.error());
  ASSIGN_OR_RETURN(s.Args, splitArgs(*command));
  if (s.Args.empty()) return base::Error("the Redis command is empty");
  std::string first = base::ToUpper(s.Args[0]);
  if (Refused(first)) {
    return base::Errorf("%s waits or changes the connection: it does not work here", first);
  }
  return g[2];
}

base::Result<std::string> readRedisKey(Step& s, const Groups& g) {
  static const re2::RE2& expiry =
      *Compile(R"(^(?:(never)\s+expires|expires\s+in\s+(\S+?)(?:\s+within\s+(\S+))?)$)");
  s.Kind = KindRedisKey;
  s.Service = g[1];
  s.Absent = !g[2].empty();
  auto key = Unquote(g[3]);
  if (!key.ok()) return base::Errorf("invalid Redis key: %w", key.error());
  s.RedisKey = *key;
  if (!IsCheck(s)) {
    return base::Error(
        "'key' is a check: use it with Then or Wait until (to change Redis, use [REDIS] "
        "executes \"SET ...\")");
  }
  std::string_view clause = Trim(g[4]);
  if (!clause.empty()) {
    Groups e;
    if (!Match(expiry, clause, &e)) {
      return base::Errorf(
          "cannot understand '%s': use 'expires in 30d', 'expires in 1h within 5m' or 'never "
          "expires'",
          Cut80(clause));
    }
    s.Expiry.Checked = true;
    s.Expiry.Never = !e[1].empty();
    s.Expiry.In = Duration(0);
    s.Expiry.Within = Duration(0);
    if (!s.Expiry.Never) {
      ASSIGN_OR_RETURN(s.Expiry.In, longDuration(e[2]));
      s.Expiry.Within = std::max(s.Expiry.In / 10, kSecond);
      if (!e[3].empty()) {
        ASSIGN_OR_RETURN(s.Expiry.Within, longDuration(e[3]));
      }
    }
  }
  if (s.Absent && (!clause.empty() || !Trim(g[5]).empty() || !s.As.empty())) {
    return base::Error("'no key' has only the key: there is nothing else to compare");
  }
  return g[5];
}

// A float in decimal or exponent notation only (no hex, infinities or NaN).
bool ReadNumber(const std::string& text, double* out) {
  static const re2::RE2& number = *Compile(R"(^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$)");
  if (!Match(number, text)) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

base::Result<std::string> readMetrics(Step& s, const Groups& g) {
  static const re2::RE2& label =
      *Compile(R"re(([A-Za-z_][A-Za-z0-9_]*)\s*=\s*("(?:[^"\\]|\\.)*"))re");
  static const re2::RE2& blanks = *Compile(R"(\s+)");
  s.Kind = KindMetrics;
  s.Service = g[1];
  s.MetricName = g[2];
  if (!IsCheck(s)) return base::Error("[METRICS] is a check: use it with Then or Wait until");
  std::string_view labels = g[3];
  auto is_edge = [](char c) {
    return c == '{' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (!labels.empty() && is_edge(labels.front())) labels.remove_prefix(1);
  while (!labels.empty() && is_edge(labels.back())) labels.remove_suffix(1);
  if (!labels.empty()) {
    std::string left;
    size_t pos = 0;
    re2::StringPiece input(labels.data(), labels.size());
    re2::StringPiece m[3];
    while (pos <= labels.size() &&
           label.Match(input, pos, input.size(), re2::RE2::UNANCHORED, m, 3)) {
      size_t at = static_cast<size_t>(m[0].data() - labels.data());
      left += labels.substr(pos, at - pos);
      auto value = Unquote(std::string_view(m[2].data(), m[2].size()));
      if (!value.ok()) {
        return base::Errorf("invalid label %s: %w", std::string(m[0]), value.error());
      }
      s.Labels[std::string(m[1])] = *value;
      pos = at + m[0].size();
      if (m[0].empty()) ++pos;
    }
    if (pos < labels.size()) left += labels.substr(pos);
    std::string_view rest = left;
    auto is_sep = [](char c) {
      return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    };
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_sep(rest.back())) rest.remove_suffix(1);
    if (!rest.empty()) {
      return base::Errorf("cannot understand the labels {%s}: use {name=\"value\", ...}", labels);
    }
  }
  std::string words = g[4];
  re2::RE2::GlobalReplace(&words, blanks, " ");
  if (words == "increases by") {
    s.Change = ChangeIncreasesBy;
  } else if (words == "does not change") {
    s.Change = ChangeDoesNotChange;
  } else if (words == "is at least") {
    s.Change = ChangeIsAtLeast;
  } else if (words == "is at most") {
    s.Change = ChangeIsAtMost;
  } else {
    s.Change = ChangeIs;
  }
  if (s.Change == ChangeIncreasesBy || s.Change == ChangeDoesNotChange) s.Max = 1;
  if (s.Change == ChangeDoesNotChange) {
    if (!g[5].empty()) return base::Error("'does not change' has no value");
    return std::string();
  }
  if (!ReadNumber(g[5], &s.Value)) return base::Errorf("'%s' needs a number", words);
  if (s.Change == ChangeIncreasesBy && !(s.Value > 0)) {
    return base::Error("'increases by' needs a number above 0; for nothing, use 'does not change'");
  }
  return std::string();
}

base::Result<std::string> readHTTPPoll(Step& s, const Groups& g) {
  s.Kind = KindHTTPPoll;
  s.Service = g[1];
  s.Status = Status(g[4]);
  if (!IsCheck(s)) return base::Error("'responds' is a check: use it with Then or Wait until");
  TRY(readRequest(s, g[2], g[3]));
  if (s.Method != "GET" && s.Method != "HEAD") {
    return base::Errorf(
        "Morlisk asks this many times, until it matches: it has to be a GET, not a %s", s.Method);
  }
  if (!g[5].empty()) {
    auto text = Unquote(g[5]);
    if (!text.ok()) return base::Errorf("invalid text after 'matching': %w", text.error());
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<re2::RE2>(*text, options);
    if (!re->ok()) {
      return base::Errorf("invalid regular expression after 'matching': %w",
                          base::Error(re->error()));
    }
    s.Pattern = std::move(re);
  }
  return g[6];
}

base::Result<std::string> readSQLFile(Step& s, const Groups& g) {
  s.Kind = KindSQLExec;
  s.Language = g[1];
  s.File = g[2];
  s.Script = true;
  s.Service = g[3];
  if (IsCheck(s))
    return base::Error("'executes' is an action: it goes in a hook, a Given or a When");
  return std::string();
}

base::Result<std::string> readSQLExec(Step& s, const Groups& g) {
  s.Kind = KindSQLExec;
  s.Language = g[1];
  s.Service = g[3];
  auto sql = Unquote(g[2]);
  if (!sql.ok()) return base::Errorf("invalid SQL string: %w", sql.error());
  s.SQL = *sql;
  if (IsCheck(s)) {
    return base::Errorf(
        "'executes' is an action; to check the database use: Then [svc] [%s] query \"SELECT "
        "...\" with [...]",
        s.Language);
  }
  return std::string();
}

base::Result<std::string> readSQLQuery(Step& s, const Groups& g) {
  s.Kind = KindSQLQuery;
  s.Service = g[1];
  s.Language = g[2];
  auto sql = Unquote(g[3]);
  if (!sql.ok()) return base::Errorf("invalid SQL string: %w", sql.error());
  s.SQL = *sql;
  if (!IsCheck(s)) {
    return base::Errorf(
        "'query' is a check: use it with Then (to change data, use [%s] executes \"...\" on "
        "[svc])",
        s.Language);
  }
  return g[4];
}

base::Result<std::string> readMongoExec(Step& s, const Groups& g) {
  s.Kind = KindMongoExec;
  s.Document = g[1];
  s.Service = g[2];
  if (IsCheck(s)) {
    return base::Error(
        "'executes' is an action; to check the database use: Then [svc] [MONGO] query "
        "(collection) {filter} with [...]");
  }
  auto doc = decodeJSON(g[1]);
  if (!doc.ok()) return base::Errorf("invalid JSON after 'executes': %w", doc.error());
  return std::string();
}

base::Result<std::string> readMongoQuery(Step& s, const Groups& g) {
  s.Kind = KindMongoQuery;
  s.Service = g[1];
  s.Collection = std::string(Trim(g[2]));
  s.Document = g[3];
  if (!IsCheck(s)) {
    return base::Error(
        "'query' is a check: use it with Then (to change data, use [MONGO] executes {...} on "
        "[svc])");
  }
  if (!g[3].empty()) {
    auto filter = decodeJSON(g[3]);
    if (!filter.ok()) return base::Errorf("invalid JSON in the filter: %w", filter.error());
  }
  return std::string();
}

base::Result<std::string> readHTTPResponds(Step& s, const Groups& g) {
  s.Kind = KindHTTPResponds;
  s.Service = g[1];
  s.Status = Status(g[2]);
  if (!IsCheck(s)) return base::Error("'responds' is a check: use it with Then");
  return g[3];
}

base::Result<std::string> readHTTPRequest(Step& s, const Groups& g) {
  s.Kind = KindHTTPRequest;
  s.Service = g[1];
  s.Invalid = !g[4].empty();
  s.Target = g[5];
  TRY(readRequest(s, g[2], g[3]));
  if (!IsCheck(s) && !s.Service.empty()) {
    return base::Errorf("an action is performed by Morlisk; drop the caller [%s]", s.Service);
  }
  if (IsCheck(s) && s.Service.empty()) {
    return base::Error(
        "a Then HTTP check needs the caller: Then [caller] [HTTP] METHOD /path inputs [target]");
  }
  if (IsCheck(s) && s.Invalid) {
    return base::Error("'invalid' is for what Morlisk sends: a check is about what a service does");
  }
  return g[6];
}

base::Result<std::string> readS3(Step& s, const Groups& g) {
  s.Service = g[1];
  s.Bucket = g[3];
  s.Key = std::string(Trim(g[4]));
  if (g[2] == "outputs") {
    s.Kind = KindS3Check;
    if (!IsCheck(s)) {
      return base::Error(
          "'outputs' is a check: use it with Then (to write an object, use [S3] inputs to "
          "(bucket/key) with ...)");
    }
    if (s.Service.empty()) {
      return base::Error(
          "an S3 output check needs the service: Then [svc] [S3] outputs to (bucket/key)");
    }
    if (!s.File.empty()) {
      return base::Error("'from' is for writing objects; a check compares the content with 'with'");
    }
    return g[5];
  }
  s.Kind = KindS3Write;
  if (IsCheck(s)) {
    return base::Error(
        "a Then S3 check uses 'outputs': Then [svc] [S3] outputs to (bucket/key) with ...");
  }
  if (!s.Service.empty()) {
    return base::Errorf("an action is performed by Morlisk; drop the service [%s]", s.Service);
  }
  bool body = !Trim(g[5]).empty();
  if (!s.File.empty() && !relative(s.File)) {
    return base::Error("the file of 'from' is relative to the folder of the .corvinth file");
  }
  if (!s.File.empty() && body) {
    return base::Error("an S3 object has one content: 'with' or 'from', not both");
  }
  if (s.File.empty() && !body) {
    return base::Error(
        "writing an S3 object needs its content: with {...}, with \"text\" or from \"file\"");
  }
  if (s.Key.find('*') != std::string::npos) {
    return base::Error("the key of an object to write cannot have *");
  }
  return g[5];
}

base::Result<std::string> readMessage(Step& s, const Groups& g) {
  s.Service = g[1];
  std::string keyword = "[" + g[2] + "]";
  s.Broker = g[2] == "KAFKA_MESSAGE" ? "kafka" : g[2] == "RABBITMQ" ? "rabbitmq" : "sqs";
  s.Topic = std::string(Trim(g[5]));
  s.Invalid = !g[4].empty();
  if (g[3] == "inputs") {
    s.Kind = KindMessageIn;
    if (IsCheck(s)) {
      return base::Errorf(
          "a Then message check uses 'outputs': Then [svc] %s outputs to (%s) with {...}", keyword,
          s.Topic);
    }
    if (!s.Service.empty()) {
      return base::Errorf("an action is performed by Morlisk; drop the publisher [%s]", s.Service);
    }
    if (Trim(g[6]).empty() && s.File.empty()) {
      return base::Error("publishing a message needs 'with {...}'");
    }
  } else {
    s.Kind = KindMessageOut;
    if (!IsCheck(s)) {
      return base::Errorf(
          "'outputs' is a check: use it with Then (to publish, use %s inputs to (%s))", keyword,
          s.Topic);
    }
    if (s.Service.empty()) {
      return base::Errorf("a message check needs the publisher: Then [svc] %s outputs to (%s)",
                          keyword, s.Topic);
    }
    if (s.Invalid) {
      return base::Error(
          "'invalid' is for what Morlisk sends: a check is about what a service does");
    }
  }
  if (s.Topic.find('*') != std::string::npos &&
      !(s.Kind == KindMessageOut && s.Broker == "rabbitmq")) {
    return base::Error("only a [RABBITMQ] check can have * in its name");
  }
  return g[6];
}

// The bracketed words an instruction starts with: "[a] [HTTP] GET ..." has "a" and then
// "HTTP", "[HTTP] GET ..." only "HTTP". Each is empty where there is none.
struct Lead {
  std::string_view first;
  std::string_view second;
};

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The name of a "[name]" at `at`, moving `at` past it; empty when there is none.
std::string_view Bracketed(std::string_view text, size_t& at) {
  if (at >= text.size() || text[at] != '[') return {};
  size_t end = at + 1;
  while (end < text.size() && IsNameChar(text[end])) ++end;
  if (end == at + 1 || end >= text.size() || text[end] != ']') return {};
  std::string_view name = text.substr(at + 1, end - at - 1);
  at = end + 1;
  return name;
}

Lead LeadOf(std::string_view text) {
  Lead lead;
  size_t at = 0;
  lead.first = Bracketed(text, at);
  if (lead.first.empty()) return lead;
  size_t blanks = at;
  while (at < text.size() && IsPatternSpace(text[at])) ++at;
  if (at > blanks) lead.second = Bracketed(text, at);
  return lead;
}

// Whether the text starts with the word `w` and a blank.
bool Opens(std::string_view text, std::string_view w) {
  return text.size() > w.size() && text.starts_with(w) && IsPatternSpace(text[w.size()]);
}

bool IsSQL(std::string_view w) { return w == "SQL" || w == "CRATE"; }
bool IsBroker(std::string_view w) { return w == "KAFKA_MESSAGE" || w == "RABBITMQ" || w == "SQS"; }

// What the text of a form has to start with for its pattern to have a chance: the forms whose
// start does not fit are not tried.
using Fits = bool (*)(std::string_view text, const Lead& lead);

struct Form {
  const re2::RE2* re;
  Reader read;
  Fits fits;
};

const std::vector<Form>& forms() {
  // Never destroyed, like the patterns it holds.
  static const auto& table = *[] {
    // The pieces that the forms share: a service in brackets, the same piece optional before a
    // form, a quoted text with backslash escapes, and the body after "with".
    const std::string svc = R"re(\[([A-Za-z0-9_.-]+)\])re";
    const std::string opt_svc = "(?:" + svc + R"re(\s+)?)re";
    const std::string quoted = R"re(("(?:[^"\\]|\\.)*"))re";
    const std::string body = R"re((?:\s+with\s+(.*))?$)re";
    const std::string request = R"re(([A-Za-z]+)\s+(\S+))re";
    auto form = [](const std::string& pattern, Reader read, Fits fits) {
      return Form{Compile(pattern), read, fits};
    };
    return new std::vector<Form>{
        form(R"re((?s)^Mock\s+)re" + svc + R"re(\s+\[HTTP\]\s+)re" + request +
                 R"re(\s+responds\s+(\d{3}))re" + body,
             readHTTPMock, [](std::string_view t, const Lead&) { return Opens(t, "Mock"); }),
        form(R"re((?s)^Fault\s+)re" + svc +
                 R"re(\s+(?:responds\s+(\d{3})(?:\s+with\s+(.*))?)re"
                 R"re(|delays\s+(\S+)|is\s+(unreachable)|ends)$)re",
             readFault, [](std::string_view t, const Lead&) { return Opens(t, "Fault"); }),
        form(R"re((?s)^Restart\s+)re" + svc + R"re((?:\s+with\s+env\s+(\{.*\}))?$)re", readRestart,
             [](std::string_view t, const Lead&) { return Opens(t, "Restart"); }),
        form(R"re((?s)^\[REDIS\]\s+executes\s+)re" + quoted + body, readRedisExec,
             [](std::string_view, const Lead& l) { return l.first == "REDIS"; }),
        form(R"re((?s)^)re" + opt_svc + R"re(\[REDIS\]\s+(no\s+)?key\s+)re" + quoted +
                 R"re(((?:\s+never)?\s+expires.*?)?)re" + body,
             readRedisKey,
             [](std::string_view, const Lead& l) {
               return l.first == "REDIS" || l.second == "REDIS";
             }),
        form(R"re((?s)^)re" + svc +
                 R"re(\s+\[METRICS\]\s+([A-Za-z_:][A-Za-z0-9_:.]*)\s*(\{[^}]*\})?\s+)re"
                 R"re((increases\s+by|does\s+not\s+change|is\s+at\s+least|is\s+at\s+most|is))re"
                 R"re((?:\s+(\S+))?$)re",
             readMetrics, [](std::string_view, const Lead& l) { return l.second == "METRICS"; }),
        form(R"re((?s)^)re" + svc + R"re(\s+\[HTTP\]\s+)re" + request +
                 R"re(\s+responds\s+(\d{3})(?:\s+matching\s+)re" + quoted + ")?" + body,
             readHTTPPoll, [](std::string_view, const Lead& l) { return l.second == "HTTP"; }),
        form(R"re(^\[(SQL|CRATE)\]\s+executes\s+from\s+"([^"\n]+)"\s+on\s+)re" + svc + "$",
             readSQLFile, [](std::string_view, const Lead& l) { return IsSQL(l.first); }),
        form(R"re((?s)^\[(SQL|CRATE)\]\s+executes\s+)re" + quoted + R"re(\s+on\s+)re" + svc + "$",
             readSQLExec, [](std::string_view, const Lead& l) { return IsSQL(l.first); }),
        form(R"re((?s)^)re" + svc + R"re(\s+\[(SQL|CRATE)\]\s+query\s+)re" + quoted + body,
             readSQLQuery, [](std::string_view, const Lead& l) { return IsSQL(l.second); }),
        form(R"re((?s)^\[MONGO\]\s+executes\s+(\{.*\})\s+on\s+)re" + svc + "$", readMongoExec,
             [](std::string_view, const Lead& l) { return l.first == "MONGO"; }),
        form(R"re((?s)^)re" + svc + R"re(\s+\[MONGO\]\s+query\s+\(([^)]+)\)(?:\s+(\{.*\}))?$)re",
             readMongoQuery, [](std::string_view, const Lead& l) { return l.second == "MONGO"; }),
        form(R"re((?s)^)re" + svc + R"re(\s+\[HTTP\]\s+responds\s+(\d{3}))re" + body,
             readHTTPResponds, [](std::string_view, const Lead& l) { return l.second == "HTTP"; }),
        form(R"re((?s)^)re" + opt_svc + R"re(\[HTTP\]\s+)re" + request +
                 R"re(\s+inputs\s+(invalid\s+)?)re" + svc + body,
             readHTTPRequest,
             [](std::string_view, const Lead& l) {
               return l.first == "HTTP" || l.second == "HTTP";
             }),
        form(R"re((?s)^)re" + opt_svc +
                 R"re(\[S3\]\s+(inputs|outputs)\s+to\s+\(\s*([^/()\s]+)/([^()]+)\))re" + body,
             readS3,
             [](std::string_view, const Lead& l) { return l.first == "S3" || l.second == "S3"; }),
        form(R"re((?s)^)re" + opt_svc +
                 R"re(\[(KAFKA_MESSAGE|RABBITMQ|SQS)\]\s+(inputs|outputs)\s+(invalid\s+)?to\s+)re"
                 R"re(\(([^)]+)\))re" +
                 body,
             readMessage,
             [](std::string_view, const Lead& l) {
               return IsBroker(l.first) || IsBroker(l.second);
             }),
    };
  }();
  return table;
}

constexpr size_t kMongoQuerySlot = 11;

bool TakesFile(int kind) {
  switch (kind) {
    case KindHTTPRequest:
    case KindHTTPResponds:
    case KindHTTPPoll:
    case KindHTTPMock:
    case KindMessageIn:
    case KindMessageOut:
    case KindSQLQuery:
    case KindMongoQuery:
    case KindRedisExec:
    case KindRedisKey:
      return true;
    default:
      return false;
  }
}

const re2::RE2& fileSuffix() {
  static const re2::RE2& re = *Compile(R"re(\s+from\s+"([^"\n]+)"$)re");
  return re;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// word() without the copy.
std::pair<std::string_view, bool> WordOf(std::string_view text, std::string_view w) {
  std::string_view t = Trim(text);
  if (t.size() > w.size() && t.starts_with(w)) {
    char c = t[w.size()];
    if (c == ' ' || c == '\t' || c == '\n') return {Trim(t.substr(w.size())), true};
  }
  return {t, false};
}

bool IsVarChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the text ends in a blank, "$" and a name: the capture pattern needs that much, and
// most steps capture nothing.
bool MayCapture(std::string_view text) {
  size_t dollar = text.rfind('$');
  if (dollar == std::string_view::npos || dollar == 0 || dollar + 1 >= text.size()) return false;
  if (!IsPatternSpace(text[dollar - 1])) return false;
  char first = text[dollar + 1];
  if (!IsVarChar(first) || (first >= '0' && first <= '9')) return false;
  for (size_t i = dollar + 2; i < text.size(); ++i) {
    if (!IsVarChar(text[i])) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& httpMethods() {
  static const std::vector<std::string> methods = {"GET",    "POST", "PUT",    "PATCH",
                                                   "DELETE", "HEAD", "OPTIONS"};
  return methods;
}

bool relative(std::string_view name) {
  std::string n = base::ReplaceAll(name, "\\", "/");
  return !n.starts_with("/") && !base::IsAbsPath(n);
}

base::Result<std::vector<std::string>> splitArgs(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '"' || c == '\'') {
      size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) {
        return base::Errorf("a %c is not closed in the Redis command", c);
      }
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

base::Result<Duration> longDuration(std::string_view text) {
  auto bad = [text] {
    return base::Errorf("'%s' is not a duration like 10s, 5m, 2h or 30d", text);
  };
  if (text.size() >= 2 && text.back() == 'd') {
    std::string_view digits = text.substr(0, text.size() - 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      constexpr int64_t kDay = int64_t{24} * 3600 * 1000000000;
      int64_t days = 0;
      for (char c : digits) {
        if (__builtin_mul_overflow(days, 10, &days) ||
            __builtin_add_overflow(days, c - '0', &days)) {
          return bad();
        }
      }
      int64_t nanos = 0;
      if (days > 0) {
        if (__builtin_mul_overflow(days, kDay, &nanos)) return bad();
        return Duration(nanos);
      }
    }
  }
  auto d = base::ParseDuration(text);
  if (!d.ok() || d->count() <= 0) return bad();
  return *d;
}

std::pair<std::string, bool> word(std::string_view text, std::string_view w) {
  auto [rest, found] = WordOf(text, w);
  return {std::string(rest), found};
}

base::Result<std::string> readTimes(Step& step, std::string_view text) {
  static const re2::RE2& count =
      *Compile(R"re(\s+(exactly|at\s+least|at\s+most)\s+(\d+)\s+times?$)re");
  if (!text.ends_with("time") && !text.ends_with("times")) return std::string(text);
  Groups g;
  size_t start = 0;
  if (!Match(count, text, &g, &start)) return std::string(text);
  int64_t n = 0;
  for (char c : g[2]) {
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      return base::Errorf("the number %s is out of range", g[2]);
    }
  }
  if (g[1].ends_with("least")) {
    if (n == 0) return base::Error("'at least 0 times' is always true");
    step.Min = n;
  } else if (g[1] == "exactly") {
    step.Min = n;
    step.Max = n;
  } else {
    step.Min = 0;
    step.Max = n;
  }
  return std::string(text.substr(0, start));
}

base::Result<void> checkFile(const Step& step) {
  if (step.File.empty() || step.Kind == KindS3Write) return base::Ok();
  if (!relative(step.File)) {
    return base::Error("the file of 'from' is relative to the folder of the .corvinth file");
  }
  if (!step.Script) {
    if (!TakesFile(step.Kind)) return base::Error("this instruction has no 'from'");
    if (step.HasBody) return base::Error("'with' or 'from', not both");
  }
  return base::Ok();
}

base::Result<void> readRaw(Step& step, std::string_view text) {
  if (step.Role == RoleCheck || !(step.Kind == KindHTTPRequest || step.Kind == KindMessageIn ||
                                  step.Kind == KindHTTPMock || step.Kind == KindFault)) {
    return base::Error(
        "'raw' is for the requests and messages that Morlisk sends, and the answers of Mock and "
        "Fault");
  }
  auto value = decodeJSON(text);
  if (!value.ok() || !value->is_string()) {
    return base::Error(
        "after 'raw' goes a text between double quotes; bytes that are not text are "
        "\"base64:...\"");
  }
  step.Body = std::move(*value);
  step.HasBody = true;
  step.Raw = true;
  auto bytes = step.RawBytes();
  if (!bytes.ok()) return base::Errorf("invalid base64 after 'raw': %w", bytes.error());
  return base::Ok();
}

base::Result<void> readBody(Step& step, std::string_view text_in) {
  static const re2::RE2& variable = *Compile(R"re(^\$([A-Za-z_][A-Za-z0-9_]*)(?:\s+|$))re");
  static const re2::RE2& misplaced = *Compile(R"re(:\s*exactly\s*[{\[])re");
  std::string_view text = Trim(text_in);
  auto [raw_rest, raw] = WordOf(text, "raw");
  if (raw) return readRaw(step, raw_rest);
  auto [text2, exactly] = WordOf(text, "exactly");
  auto compares = [] {
    return base::Error("'exactly' compares: it is for what a Then or a Wait until looks at");
  };
  if (exactly && step.Role == RoleAction) return compares();

  Groups g;
  size_t end = 0;
  if (text2.starts_with('$') && Match(variable, text2, &g, nullptr, &end)) {
    if (step.Role == RoleCheck) {
      return base::Errorf("to compare with a variable, write it as a JSON string: \"$%s\"", g[1]);
    }
    step.From = g[1];
    step.HasBody = true;
    std::string_view rest = Trim(std::string_view(text2).substr(end));
    if (rest.starts_with("and")) {
      std::string_view after = rest.substr(3);
      size_t i = 0;
      while (i < after.size() && IsJsonSpace(after[i])) ++i;
      if (i == after.size() || after[i] != '{') {
        auto why = i == after.size() ? base::Error("unexpected end of JSON input")
                                     : base::Error("the changes are not a JSON object");
        return base::Errorf("invalid JSON object after 'and': %w", why);
      }
      size_t n = jsonExtent(after);
      auto changes = json::Parse(after.substr(0, n));
      if (!changes.ok())
        return base::Errorf("invalid JSON object after 'and': %w", changes.error());
      step.Body = std::move(*changes);
      rest = Trim(after.substr(n));
    }
    if (rest.starts_with("without")) {
      std::string_view inside = Trim(rest.substr(7));
      base::Error fields(
          "after 'without' goes a list of fields: without (\"debug\", \"customer.email\")");
      if (inside.size() < 2 || inside.front() != '(' || inside.back() != ')') return fields;
      auto list = json::Parse("[" + std::string(inside.substr(1, inside.size() - 2)) + "]");
      if (!list.ok() || list->as_array().empty()) return fields;
      std::vector<std::string> names;
      for (const auto& v : list->as_array()) {
        if (!v.is_string()) return fields;
        names.push_back(v.as_string());
      }
      step.Without = std::move(names);
      rest = {};
    }
    if (!rest.empty()) {
      return base::Errorf(
          "cannot understand '%s' after $%s: use 'and {...}' to change fields and 'without "
          "(\"...\")' to take them away",
          Cut80(rest), g[1]);
    }
    return base::Ok();
  }

  auto value = decodeJSON(text2);
  if (!value.ok()) {
    if (Match(misplaced, text2)) {
      return base::Error("inside the JSON, 'exactly' is a field: { \"$exactly\": {...} }");
    }
    return base::Errorf("invalid JSON after 'with': %w", value.error());
  }
  if (step.Role == RoleAction && jsonmatch::HasExactly(*value)) return compares();
  if (exactly && (value->is_object() || value->is_array())) {
    json::Object block;
    block["$exactly"] = std::move(*value);
    step.Body = json::Value(std::move(block));
  } else {
    step.Body = std::move(*value);
  }
  step.HasBody = true;
  return base::Ok();
}

base::Result<Step> parseKafkaMock(std::string_view text, int role, int line) {
  static const re2::RE2& on = *Compile(R"re(^Mock\s+on\s+\(([^)]+)\)$)re");
  static const re2::RE2& to = *Compile(R"re(^outputs\s+to\s+\(([^)]+)\)$)re");
  Step step;
  step.Kind = KindKafkaMock;
  step.Line = line;
  step.Role = role;
  if (role == RoleCheck)
    return base::Error("Mock sets up a stub: write it before the When, without Then");
  base::Error shape("a Kafka mock is: Mock on (topic) with {...} outputs to (topic) with {...}");
  static const std::vector<std::string_view> outputs = {"outputs"};
  int at = firstWord(text, outputs);
  if (at < 0) return shape;
  Tail listen, answer;
  TRY(cutTail(Trim(text.substr(0, static_cast<size_t>(at))), listen));
  TRY(cutTail(text.substr(static_cast<size_t>(at)), answer));
  Groups g1, g2;
  if (!Match(on, listen.head, &g1) || !Match(to, answer.head, &g2)) return shape;
  step.Topic = std::string(Trim(g1[1]));
  if (listen.headers) step.Headers = *listen.headers;
  auto reply = std::make_shared<Reply>();
  reply->Topic = std::string(Trim(g2[1]));
  if (answer.headers) reply->Headers = *answer.headers;
  if (step.Topic == reply->Topic) {
    return base::Error("a Kafka mock cannot answer on the topic it listens to");
  }
  if (answer.with.empty()) {
    return base::Error("publishing a Kafka message needs 'with {...}' after 'outputs to (topic)'");
  }
  if (!listen.with.empty()) {
    auto filter = decodeJSON(listen.with);
    if (!filter.ok()) return base::Errorf("invalid JSON after 'with': %w", filter.error());
    step.Body = std::move(*filter);
    step.HasBody = true;
  }
  auto body = decodeJSON(answer.with);
  if (!body.ok()) return base::Errorf("invalid JSON after 'with': %w", body.error());
  reply->Body = std::move(*body);
  step.Reply = std::move(reply);
  return step;
}

base::Result<Step> parseInstruction(std::string_view text_in, int role, int line) {
  static const re2::RE2& capture = *Compile(R"re(\s+as\s+\$([A-Za-z_][A-Za-z0-9_]*)$)re");
  if (text_in.starts_with("Mock on ")) return parseKafkaMock(text_in, role, line);
  Step step;
  step.Line = line;
  step.Role = role;
  std::string text(text_in);
  Groups g;
  size_t start = 0;
  if (role == RoleCheck && MayCapture(text) && Match(capture, text, &g, &start)) {
    step.As = g[1];
    text.resize(start);
  }
  if (text.ends_with('"') && Match(fileSuffix(), text, &g, &start)) {
    step.File = g[1];
    text.resize(start);
  }
  Tail tail;
  TRY(cutTail(text, tail));
  if (tail.headers) {
    const std::string& head = tail.head;
    if (head.find("[SQL]") != std::string::npos || head.find("[CRATE]") != std::string::npos ||
        head.find("[MONGO]") != std::string::npos) {
      return base::Error("database instructions have no headers");
    }
    step.Headers = *tail.headers;
    if (step.File.empty() && tail.head.ends_with('"') &&
        Match(fileSuffix(), tail.head, &g, &start)) {
      step.File = g[1];
      tail.head.resize(start);
    }
  }
  ASSIGN_OR_RETURN(std::string head2, readTimes(step, tail.head));
  // The text the forms read: the instruction as it stands, or rebuilt without its suffixes.
  std::string rebuilt;
  if (tail.headers || head2 != tail.head) {
    rebuilt = head2;
    if (!tail.with.empty()) rebuilt += " with " + tail.with;
  }
  const std::string& forms_text = tail.headers || head2 != tail.head ? rebuilt : text;
  const auto& table = forms();
  const Lead lead = LeadOf(forms_text);
  const Lead short_lead = LeadOf(head2);
  for (size_t slot = 0; slot < table.size(); ++slot) {
    bool short_text = slot == kMongoQuerySlot;
    const std::string& candidate = short_text ? head2 : forms_text;
    if (!table[slot].fits(candidate, short_text ? short_lead : lead)) continue;
    if (!Match(*table[slot].re, candidate, &g)) continue;
    ASSIGN_OR_RETURN(std::string body, table[slot].read(step, g));
    if (short_text) body = tail.with;
    if (!Trim(body).empty()) TRY(readBody(step, body));
    TRY(checkFile(step));
    return step;
  }
  return base::Error("cannot understand instruction: " + Cut80(forms_text) + kExpected);
}

}  // namespace morlisk::corvinth
