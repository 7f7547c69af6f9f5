/*
 * Turns the text of one instruction into a Step. parseInstruction first cuts the suffixes from the
 * end (capture, data file, headers, count) and then tries a table of forms in order. The first
 * form that matches passes its groups to a reader, which fills the step, checks the role and
 * returns the body text for readBody. A form is matched by a hand reader if it has one and the
 * text is ASCII, else by its RE2 pattern; readers address groups by number, so both ways must
 * number them alike. Kafka mocks, with two topics and two bodies, branch off at the start.
 */
#include "corvinth/grammar.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "corvinth/multiline.h"
#include "corvinth/text.h"
#include "jsonmatch/vars.h"

namespace morlisk::corvinth {
namespace {

// The groups of a form, as views into the text it read: group 0 is the whole match, and a
// group that took part in no match is empty.
constexpr size_t kMaxGroups = 8;
using Groups = std::array<std::string_view, kMaxGroups>;
// A form's reader fills the step from the groups and gives the body text after "with".
using Reader = base::Result<std::string_view> (*)(Step&, const Groups&);

// Added to the error when no form matches. The list is kept by hand, apart from the table in
// forms().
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

// The least tolerance an expiry check gets when it names none.
constexpr Duration kSecond = std::chrono::seconds(1);

bool IsCheck(const Step& s) { return s.Role == RoleCheck; }

// Has no overflow or digit test, because the patterns and Status3 let exactly three digits
// through: "404" goes 4, 40, 404. An empty group gives 0.
int Status(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Upper-cases the method before looking it up, so "get" is accepted and stored as GET. Both fields
// are set before the checks, so a refused request still leaves them in the step.
base::Result<void> readRequest(Step& step, std::string_view method, std::string_view path) {
  step.Method = base::ToUpper(method);
  step.Path = path;
  const auto& methods = httpMethods();
  if (std::find(methods.begin(), methods.end(), step.Method) == methods.end()) {
    return base::Errorf("unknown HTTP method '%s' (use %s)", method, base::Join(methods, ", "));
  }
  if (!path.starts_with("/")) return base::Errorf("HTTP path must start with '/': %s", path);
  return base::Ok();
}

base::Result<std::string_view> readHTTPMock(Step& s, const Groups& g) {
  s.Kind = KindHTTPMock;
  s.Service = g[1];
  s.Status = Status(g[4]);
  if (IsCheck(s)) return base::Error("Mock sets up a stub: write it before the When, without Then");
  TRY(readRequest(s, g[2], g[3]));
  return g[5];
}

// Group 2 is the status, 3 its body, 4 the delay and 5 "unreachable". Since the alternatives
// exclude each other, the first filled group tells which one was written.
base::Result<std::string_view> readFault(Step& s, const Groups& g) {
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
    // The pattern has no group for "ends", so reaching this point with the others empty means that
    // word.
    s.Ends = true;
  }
  // Empty for every alternative but "responds NNN with ...", and an empty body makes
  // parseInstruction skip readBody.
  return g[3];
}

// The object after "with env" is returned like a body, so readBody parses it and stores it in
// Body. Without it the step has no body.
base::Result<std::string_view> readRestart(Step& s, const Groups& g) {
  s.Kind = KindRestart;
  s.Service = g[1];
  if (IsCheck(s)) {
    return base::Error("Restart is something Morlisk does: write it before the When, without Then");
  }
  return g[2];
}

// Compares exact upper-case names, so the caller has to upper-case the command first.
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

base::Result<std::string_view> readRedisExec(Step& s, const Groups& g) {
  s.Kind = KindRedisExec;
  if (IsCheck(s)) {
    return base::Error(
        "'executes' is an action; to check Redis use: Then [REDIS] key \"...\" with ...");
  }
  // Unquoting comes before splitting: the outer double quotes belong to the instruction, while
  // quotes left inside group words of the command. "SET greeting 'hello world'" gives the three
  // arguments SET, greeting and hello world.
  auto command = Unquote(g[1]);
  if (!command.ok()) return base::Errorf("invalid Redis command: %w", command.error());
  ASSIGN_OR_RETURN(s.Args, splitArgs(*command));
  // Also guards the read of Args[0] below, since a command of blanks splits into no words at all.
  if (s.Args.empty()) return base::Error("the Redis command is empty");
  std::string first = base::ToUpper(s.Args[0]);
  if (Refused(first)) {
    return base::Errorf("%s waits or changes the connection: it does not work here", first);
  }
  return g[2];
}

bool IsAscii(std::string_view t);
bool ExpiryByHand(std::string_view c, std::vector<std::string>* e);

// Group 2 is "no" with its blanks, 3 the quoted key, 4 the expiry clause and 5 the body. The
// clause is taken as loose text by the form and read strictly here, so a mistake in it gets its
// own message and not the general one.
base::Result<std::string_view> readRedisKey(Step& s, const Groups& g) {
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
  // The group starts with the blanks before "never" or "expires", and both ways of reading the
  // clause start at its first letter.
  std::string_view clause = Trim(g[4]);
  if (!clause.empty()) {
    std::vector<std::string> e;
    // By hand in ASCII text; the pattern's \S follows UTF-8 in other text.
    if (IsAscii(clause) ? !ExpiryByHand(clause, &e) : !Match(expiry, clause, &e)) {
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
      // Without "within" the tolerance is a tenth of the time, but at least one second: "expires
      // in 30d" allows 3 days, and "expires in 5s" allows 1s rather than 500ms.
      s.Expiry.Within = std::max(s.Expiry.In / 10, kSecond);
      if (!e[3].empty()) {
        ASSIGN_OR_RETURN(s.Expiry.Within, longDuration(e[3]));
      }
    }
  }
  // A capture counts as something to compare too. As is already set here, because parseInstruction
  // cuts the capture before it tries the forms.
  if (s.Absent && (!clause.empty() || !Trim(g[5]).empty() || !s.As.empty())) {
    return base::Error("'no key' has only the key: there is nothing else to compare");
  }
  return g[5];
}

// A float in decimal or exponent notation only (no hex, infinities or NaN).
bool ReadNumber(std::string_view text_in, double* out) {
  // [+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)? and nothing else.
  auto digits = [&](size_t i) {
    while (i < text_in.size() && text_in[i] >= '0' && text_in[i] <= '9') ++i;
    return i;
  };
  size_t i = 0;
  if (i < text_in.size() && (text_in[i] == '+' || text_in[i] == '-')) ++i;
  size_t d = digits(i);
  // Digits first: "5", "5." and "5.25" pass. Otherwise there must be a dot with at least one digit
  // after it, so ".5" passes and "." does not.
  if (d > i) {
    i = d;
    if (i < text_in.size() && text_in[i] == '.') i = digits(i + 1);
  } else {
    if (i >= text_in.size() || text_in[i] != '.') return false;
    d = digits(i + 1);
    if (d == i + 1) return false;
    i = d;
  }
  // Once the letter is there, an exponent needs a digit: "1e3" and "1e+3" pass, "1e" and "1e+"
  // fail.
  if (i < text_in.size() && (text_in[i] == 'e' || text_in[i] == 'E')) {
    ++i;
    if (i < text_in.size() && (text_in[i] == '+' || text_in[i] == '-')) ++i;
    d = digits(i);
    if (d == i) return false;
    i = d;
  }
  if (i != text_in.size()) return false;
  // strtod needs a terminating zero byte, which a view into a longer text does not have.
  std::string text(text_in);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // An overflow such as 1e999 gives infinity and is refused. The test for infinity matters because
  // a result too small for a double may set ERANGE as well, and that one is kept.
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

// Group 3 is the label block with its braces, 4 the comparing words and 5 the value. The form
// accepts a missing value and any word without blanks as the value, so both are checked here.
base::Result<std::string_view> readMetrics(Step& s, const Groups& g) {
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
  if (!labels.empty()) TRY(readLabels(labels, s.Labels));
  // The words with each run of blanks between them made one space.
  std::string words;
  // Makes "is  at   least" into "is at least", so that the plain comparisons below do not depend
  // on how the words were spaced.
  for (size_t i = 0; i < g[4].size(); ++i) {
    if (!IsPatternSpace(g[4][i])) {
      words += g[4][i];
    } else if (i == 0 || !IsPatternSpace(g[4][i - 1])) {
      words += ' ';
    }
  }
  if (words == "increases by") {
    s.Change = ChangeIncreasesBy;
  } else if (words == "does not change") {
    s.Change = ChangeDoesNotChange;
  } else if (words == "is at least") {
    s.Change = ChangeIsAtLeast;
  } else if (words == "is at most") {
    s.Change = ChangeIsAtMost;
  } else {
    // The form lets only five wordings through, so what is left here is a plain "is".
    s.Change = ChangeIs;
  }
  if (s.Change == ChangeIncreasesBy || s.Change == ChangeDoesNotChange) s.Max = 1;
  if (s.Change == ChangeDoesNotChange) {
    if (!g[5].empty()) return base::Error("'does not change' has no value");
    return std::string_view();
  }
  // An empty value fails here as well. "is at 5" does not match the form at all, but "is at" does:
  // it reads as "is" with the value "at" and ends in this message.
  if (!ReadNumber(g[5], &s.Value)) return base::Errorf("'%s' needs a number", words);
  // ReadNumber takes signs and zero, so "increases by 0" and "increases by -1" have to be refused
  // here.
  if (s.Change == ChangeIncreasesBy && !(s.Value > 0)) {
    return base::Error("'increases by' needs a number above 0; for nothing, use 'does not change'");
  }
  return std::string_view();
}

// Group 5 is the quoted text after "matching" and group 6 the body.
base::Result<std::string_view> readHTTPPoll(Step& s, const Groups& g) {
  s.Kind = KindHTTPPoll;
  s.Service = g[1];
  s.Status = Status(g[4]);
  if (!IsCheck(s)) return base::Error("'responds' is a check: use it with Then or Wait until");
  TRY(readRequest(s, g[2], g[3]));
  // HEAD passes along with GET. Other methods could change something on each of the repeated
  // requests.
  if (s.Method != "GET" && s.Method != "HEAD") {
    return base::Errorf(
        "Morlisk asks this many times, until it matches: it has to be a GET, not a %s", s.Method);
  }
  if (!g[5].empty()) {
    auto text = Unquote(g[5]);
    if (!text.ok()) return base::Errorf("invalid text after 'matching': %w", text.error());
    re2::RE2::Options options;
    // RE2 logs a bad pattern by default; here the error goes to the writer of the instruction as a
    // message.
    options.set_log_errors(false);
    // Compiled while parsing, so a bad expression is reported at its step. The step holds it by
    // pointer because an RE2 object cannot be copied.
    auto re = std::make_shared<re2::RE2>(*text, options);
    if (!re->ok()) {
      return base::Errorf("invalid regular expression after 'matching': %w",
                          base::Error(re->error()));
    }
    s.Pattern = std::move(re);
  }
  return g[6];
}

// Here "from" stands before "on [svc]" and not at the end of the text, so parseInstruction does
// not cut it as a suffix and this reader sets File itself. Script tells checkFile to check the
// path alone.
base::Result<std::string_view> readSQLFile(Step& s, const Groups& g) {
  s.Kind = KindSQLExec;
  s.Language = g[1];
  s.File = g[2];
  s.Script = true;
  s.Service = g[3];
  if (IsCheck(s))
    return base::Error("'executes' is an action: it goes in a hook, a Given or a When");
  return std::string_view();
}

base::Result<std::string_view> readSQLExec(Step& s, const Groups& g) {
  s.Kind = KindSQLExec;
  s.Language = g[1];
  s.Service = g[3];
  auto sql = Unquote(g[2]);
  if (!sql.ok()) return base::Errorf("invalid SQL string: %w", sql.error());
  s.SQL = std::move(*sql);
  if (IsCheck(s)) {
    return base::Errorf(
        "'executes' is an action; to check the database use: Then [svc] [%s] query \"SELECT "
        "...\" with [...]",
        s.Language);
  }
  return std::string_view();
}

// The language is kept as written, SQL or CRATE, and the hint below repeats it so that the
// suggested instruction fits the one at hand.
base::Result<std::string_view> readSQLQuery(Step& s, const Groups& g) {
  s.Kind = KindSQLQuery;
  s.Service = g[1];
  s.Language = g[2];
  auto sql = Unquote(g[3]);
  if (!sql.ok()) return base::Errorf("invalid SQL string: %w", sql.error());
  s.SQL = std::move(*sql);
  if (!IsCheck(s)) {
    return base::Errorf(
        "'query' is a check: use it with Then (to change data, use [%s] executes \"...\" on "
        "[svc])",
        s.Language);
  }
  return g[4];
}

// The step keeps the document as text. It is decoded only to report bad JSON at this step, and the
// decoded value is dropped.
base::Result<std::string_view> readMongoExec(Step& s, const Groups& g) {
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
  return std::string_view();
}

// The filter may be absent, and then Document stays empty and nothing is decoded. No body is
// returned because this form reads the text without its "with" part; parseInstruction adds that
// part itself.
base::Result<std::string_view> readMongoQuery(Step& s, const Groups& g) {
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
  return std::string_view();
}

base::Result<std::string_view> readHTTPResponds(Step& s, const Groups& g) {
  s.Kind = KindHTTPResponds;
  s.Service = g[1];
  s.Status = Status(g[2]);
  if (!IsCheck(s)) return base::Error("'responds' is a check: use it with Then");
  return g[3];
}

// One form with two meanings, told apart by role: as an action it must have no caller, as a check
// it must name one. "[HTTP] GET /a inputs [shop]" is an action, "[web] [HTTP] GET /a inputs
// [shop]" a check.
base::Result<std::string_view> readHTTPRequest(Step& s, const Groups& g) {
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

// The direction word decides between check and write, and each has its own rules. File is already
// set when the text ended in a "from" suffix, since parseInstruction cuts that before the forms
// are tried.
base::Result<std::string_view> readS3(Step& s, const Groups& g) {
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
  // A body of blanks counts as none, as it does in parseInstruction. Exactly one of body and file
  // must remain after the two tests below.
  bool body = !Trim(g[5]).empty();
  // checkFile skips S3 writes, so the path has to be checked here.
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

// "inputs" publishes and must not name a service; "outputs" checks and must name the publisher.
// The keyword is rebuilt with its brackets only for the messages.
base::Result<std::string_view> readMessage(Step& s, const Groups& g) {
  s.Service = g[1];
  std::string keyword = "[" + std::string(g[2]) + "]";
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
    // A data file can take the place of the body. That both are not given is checked later, by
    // checkFile.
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
  // A * is left to RabbitMQ checks. Other brokers, and publishing to RabbitMQ too, need one
  // definite name.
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

// The same set as the class in the service pattern of forms(). The two have to change together, or
// the lead and the quick readers would disagree with the patterns.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The name of a "[name]" at `at`, moving `at` past it; empty when there is none.
std::string_view Bracketed(std::string_view text, size_t& at) {
  // On failure `at` stays where it was, so the caller can tell that nothing was read.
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
  // Without a blank after the first word there is no second: the patterns ask for one between two
  // brackets, so "[a][HTTP]" fits none of them by its second word.
  if (at > blanks) lead.second = Bracketed(text, at);
  return lead;
}

// Whether the text starts with the word `w` and a blank.
bool Opens(std::string_view text, std::string_view w) {
  // The longer-than test comes first and keeps the index of the next byte in range.
  return text.size() > w.size() && text.starts_with(w) && IsPatternSpace(text[w.size()]);
}

bool IsSQL(std::string_view w) { return w == "SQL" || w == "CRATE"; }
bool IsBroker(std::string_view w) { return w == "KAFKA_MESSAGE" || w == "RABBITMQ" || w == "SQS"; }

// Quick readers: each reads the text of one form by hand and gives the same answer and the same
// groups as its pattern, without a pattern run. They read ASCII text only: on other bytes the
// classes of the patterns follow UTF-8, so such a text goes to the pattern. A form without one
// is always read by its pattern. The positions below are byte offsets; kNo stands for a failed
// piece and passes through every later piece.
constexpr size_t kNo = std::string_view::npos;

// \s+ : one blank or more, all of them.
size_t Blanks(std::string_view t, size_t p) {
  // kNo is beyond the end of the text, so this range test also passes on the failure of an earlier
  // piece.
  if (p >= t.size() || !IsPatternSpace(t[p])) return kNo;
  while (p < t.size() && IsPatternSpace(t[p])) ++p;
  return p;
}

// \s* : all blanks, maybe none.
size_t MaybeBlanks(std::string_view t, size_t p) {
  if (p == kNo) return kNo;
  while (p < t.size() && IsPatternSpace(t[p])) ++p;
  return p;
}

size_t Lit(std::string_view t, size_t p, std::string_view w) {
  // The subtraction relies on p being at most the text size. kNo is tested first because it would
  // wrap around.
  if (p == kNo || t.size() - p < w.size() || t.compare(p, w.size(), w) != 0) return kNo;
  return p + w.size();
}

// A literal and the blanks after it.
size_t Word(std::string_view t, size_t p, std::string_view w) { return Blanks(t, Lit(t, p, w)); }

// \[([A-Za-z0-9_.-]+)\]
size_t Svc(std::string_view t, size_t p, std::string_view* name) {
  if (p == kNo || p >= t.size() || t[p] != '[') return kNo;
  size_t e = p + 1;
  while (e < t.size() && IsNameChar(t[e])) ++e;
  if (e == p + 1 || e >= t.size() || t[e] != ']') return kNo;
  *name = t.substr(p + 1, e - p - 1);
  return e + 1;
}

// ("(?:[^"\\]|\\.)*")
size_t Quoted(std::string_view t, size_t p, std::string_view* quoted) {
  // A backslash takes the next byte with it, so an escaped quote does not close the text: "a\"b"
  // is read to its last quote. A text that ends right after a backslash, or with no closing quote,
  // fails.
  if (p == kNo || p >= t.size() || t[p] != '"') return kNo;
  for (size_t i = p + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      if (++i == t.size()) return kNo;
    } else if (t[i] == '"') {
      *quoted = t.substr(p, i + 1 - p);
      return i + 1;
    }
  }
  return kNo;
}

// (\S+) : all of the bytes up to the next blank, at least one.
size_t NonBlanks(std::string_view t, size_t p, std::string_view* out) {
  // Takes the longest run and never gives a byte back. That is enough because in these forms a run
  // like this is followed by a blank or by the end.
  if (p == kNo) return kNo;
  size_t e = p;
  while (e < t.size() && !IsPatternSpace(t[e])) ++e;
  if (e == p) return kNo;
  *out = t.substr(p, e - p);
  return e;
}

// ([A-Za-z]+)\s+(\S+)
size_t Request(std::string_view t, size_t p, std::string_view* method, std::string_view* path) {
  if (p == kNo) return kNo;
  size_t e = p;
  while (e < t.size() && ((t[e] >= 'A' && t[e] <= 'Z') || (t[e] >= 'a' && t[e] <= 'z'))) ++e;
  if (e == p) return kNo;
  *method = t.substr(p, e - p);
  return NonBlanks(t, Blanks(t, e), path);
}

// (\d{3})
size_t Status3(std::string_view t, size_t p, std::string_view* out) {
  // Does not look at a fourth digit. The piece that follows wants a blank or the end, so "2000"
  // fails there.
  if (p == kNo || t.size() - p < 3) return kNo;
  for (size_t i = p; i < p + 3; ++i) {
    if (t[i] < '0' || t[i] > '9') return kNo;
  }
  *out = t.substr(p, 3);
  return p + 3;
}

// (?:\s+with\s+(.*))?$ with . taking line breaks too.
bool Body(std::string_view t, size_t p, std::string_view* body) {
  // Three outcomes: the end of the text is a match with an empty body, " with x" gives "x", and
  // anything else fails the whole form.
  if (p == kNo) return false;
  *body = {};
  if (p == t.size()) return true;
  size_t b = Word(t, Blanks(t, p), "with");
  if (b == kNo) return false;
  *body = t.substr(b);
  return true;
}

// [(SQL|CRATE)]
size_t SQLWord(std::string_view t, size_t p, std::string_view* language) {
  for (std::string_view w : {"SQL", "CRATE"}) {
    size_t e = Lit(t, Lit(t, Lit(t, p, "["), w), "]");
    if (e != kNo) {
      *language = t.substr(p + 1, w.size());
      return e;
    }
  }
  return kNo;
}

// (invalid\s+)? before a piece that cannot start with "invalid".
size_t MaybeInvalid(std::string_view t, size_t p, std::string_view* invalid) {
  // The group keeps the blanks after the word, as the pattern's does; readers test only whether it
  // is empty. Without the word the position is returned unchanged, also when it is kNo.
  size_t e = Word(t, p, "invalid");
  if (e == kNo) {
    *invalid = {};
    return p;
  }
  *invalid = t.substr(p, e - p);
  return e;
}

// (?:svc\s+)? and then the rest: the service is tried first, and without it when the rest
// fails after it, as the pattern backs off.
template <typename Rest>
bool MaybeSvc(std::string_view t, Groups& g, Rest rest) {
  // In '[REDIS] key "a"' the first try takes [REDIS] for the service and then misses the keyword.
  // The second try starts again at 0, with the groups cleared so that nothing of the failed try is
  // left in them.
  size_t p = Blanks(t, Svc(t, 0, &g[1]));
  if (p != kNo && rest(p)) return true;
  g = Groups{};
  return rest(0);
}

// The expiry clause of a Redis key check as its pattern reads it,
// ^(?:(never)\s+expires|expires\s+in\s+(\S+?)(?:\s+within\s+(\S+))?)$, in ASCII text: the whole
// and the three groups.
bool ExpiryByHand(std::string_view c, std::vector<std::string>* e) {
  std::string_view never, in, within;
  // Comparing with the size stands for the $ of the pattern. A failed piece gives kNo, which never
  // equals a size.
  if (Lit(c, Blanks(c, Lit(c, 0, "never")), "expires") == c.size()) {
    never = c.substr(0, 5);
  } else {
    size_t p = NonBlanks(c, Word(c, Word(c, 0, "expires"), "in"), &in);
    if (p == kNo) return false;
    // Something after the time must be a full "within" clause. "expires in 1h within 5m" gives 1h
    // and 5m, while "expires in 1h soon" fails.
    if (p != c.size()) {
      if (NonBlanks(c, Word(c, Blanks(c, p), "within"), &within) != c.size()) return false;
    }
  }
  *e = {std::string(c), std::string(never), std::string(in), std::string(within)};
  return true;
}

// The next label at or after `pos`, as the pattern
// ([A-Za-z_][A-Za-z0-9_]*)\s*=\s*("(?:[^"\\]|\\.)*") finds it in ASCII text: the start and the
// end of the whole, the name and the quoted text.
bool NextLabel(std::string_view t, size_t pos, size_t* at, size_t* end, std::string_view* name,
               std::string_view* quoted) {
  auto first = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  for (size_t p = pos; p < t.size(); ++p) {
    // Every byte is tried as a start, also inside a longer word, because the pattern is not
    // anchored. In 1a="x" the label found is a, at offset 1, and readLabels then reports the 1 as
    // left over.
    if (!first(t[p])) continue;
    size_t e = p + 1;
    while (e < t.size() && (first(t[e]) || (t[e] >= '0' && t[e] <= '9'))) ++e;
    size_t q = MaybeBlanks(t, e);
    if (q >= t.size() || t[q] != '=') continue;
    size_t close = Quoted(t, MaybeBlanks(t, q + 1), quoted);
    if (close == kNo) continue;
    *at = p;
    *end = close;
    *name = t.substr(p, e - p);
    return true;
  }
  return false;
}

bool QuickHTTPMock(std::string_view t, Groups& g) {
  // The nested calls read from left to right, inner ones first. A failure anywhere travels on as
  // kNo up to Body, so no step needs its own test.
  size_t p = Blanks(t, Lit(t, 0, "Mock"));
  p = Blanks(t, Svc(t, p, &g[1]));
  p = Blanks(t, Lit(t, p, "[HTTP]"));
  p = Blanks(t, Request(t, p, &g[2], &g[3]));
  p = Status3(t, Word(t, p, "responds"), &g[4]);
  return Body(t, p, &g[5]);
}

bool QuickRedisKey(std::string_view t, Groups& g) {
  return MaybeSvc(t, g, [&](size_t p) {
    p = Word(t, p, "[REDIS]");
    if (p == kNo) return false;
    // "no" is tried before the plain "key", and group 2 then spans the word with its blanks, like
    // the group of the pattern.
    size_t key = Word(t, Word(t, p, "no"), "key");
    if (key != kNo) {
      g[2] = t.substr(p, Word(t, p, "no") - p);
    } else {
      g[2] = {};
      key = Word(t, p, "key");
    }
    p = Quoted(t, key, &g[3]);
    if (p == kNo) return false;
    // ((?:\s+never)?\s+expires.*?)? and the body: the clause ends where the body can begin.
    size_t e = Lit(t, Blanks(t, Lit(t, Blanks(t, p), "never")), "expires");
    // "never" belongs to the clause here, so this second try without it comes only after the first
    // has failed.
    if (e == kNo) e = Lit(t, Blanks(t, p), "expires");
    if (e == kNo) {
      g[4] = {};
      return Body(t, p, &g[5]);
    }
    // Looks for the shortest clause after which a body can start, as the lazy group does. For 'key
    // "a" expires in 1h with 5' the clause is " expires in 1h" and the body "5"; without "with"
    // the clause runs to the end.
    for (size_t x = e;;) {
      if (x == t.size() || (IsPatternSpace(t[x]) && Body(t, x, &g[5]))) {
        g[4] = t.substr(p, x - p);
        if (x == t.size()) g[5] = {};
        return true;
      }
      // Every blank of a run leads to the same word after it.
      if (IsPatternSpace(t[x])) {
        x = MaybeBlanks(t, x);
      } else {
        ++x;
      }
    }
  });
}

// (increases\s+by|does\s+not\s+change|is\s+at\s+least|is\s+at\s+most|is)(?:\s+(\S+))?$
bool MetricWords(std::string_view t, size_t p, Groups& g) {
  // Longer wordings stand before the bare "is". In the other order, "is at" would be taken as "is"
  // with a value before "is at least" had its turn.
  static const std::vector<std::vector<std::string_view>> alternatives = {{"increases", "by"},
                                                                          {"does", "not", "change"},
                                                                          {"is", "at", "least"},
                                                                          {"is", "at", "most"},
                                                                          {"is"}};
  for (const auto& words : alternatives) {
    size_t e = p;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) e = Blanks(t, e);
      e = Lit(t, e, words[i]);
    }
    if (e == kNo) continue;
    g[4] = t.substr(p, e - p);
    // A value must reach the end of the text, else it is dropped. Then the words alone must end
    // it. "is 5" has the value 5, "is 5 6" fails with each wording.
    size_t v = NonBlanks(t, Blanks(t, e), &g[5]);
    if (v == t.size()) return true;
    g[5] = {};
    if (e == t.size()) return true;
  }
  return false;
}

bool QuickMetrics(std::string_view t, Groups& g) {
  size_t p = Word(t, Blanks(t, Svc(t, 0, &g[1])), "[METRICS]");
  if (p == kNo || p >= t.size()) return false;
  auto first = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  };
  if (!first(t[p])) return false;
  size_t e = p + 1;
  while (e < t.size() && (first(t[e]) || (t[e] >= '0' && t[e] <= '9') || t[e] == '.')) ++e;
  g[2] = t.substr(p, e - p);
  // \s*(\{[^}]*\})?\s+ : with the labels first, then without.
  size_t q = MaybeBlanks(t, e);
  if (q < t.size() && t[q] == '{') {
    size_t close = t.find('}', q + 1);
    if (close != std::string_view::npos) {
      size_t w = Blanks(t, close + 1);
      // Group 3 is set only after the rest has matched, so a brace block that leads nowhere leaves
      // no labels behind.
      if (w != kNo && MetricWords(t, w, g)) {
        g[3] = t.substr(q, close + 1 - q);
        return true;
      }
    }
  }
  g[3] = {};
  // Starts again right after the name, as the pattern does when it leaves out the optional block.
  size_t w = Blanks(t, e);
  return w != kNo && MetricWords(t, w, g);
}

bool QuickHTTPPoll(std::string_view t, Groups& g) {
  size_t p = Blanks(t, Svc(t, 0, &g[1]));
  p = Blanks(t, Lit(t, p, "[HTTP]"));
  p = Blanks(t, Request(t, p, &g[2], &g[3]));
  p = Status3(t, Word(t, p, "responds"), &g[4]);
  if (p == kNo) return false;
  // (?:\s+matching\s+quoted)? and the body.
  size_t m = Quoted(t, Word(t, Blanks(t, p), "matching"), &g[5]);
  // If the quoted text is there but no proper body or end follows it, the form is read once more
  // as if "matching" were absent, and group 5 is cleared for that.
  if (m != kNo && Body(t, m, &g[6])) return true;
  g[5] = {};
  return Body(t, p, &g[6]);
}

bool QuickSQLFile(std::string_view t, Groups& g) {
  size_t p = Blanks(t, SQLWord(t, 0, &g[1]));
  p = Word(t, Word(t, p, "executes"), "from");
  // This name has no escapes: it ends at the next quote, and a line break before that or an empty
  // name fails.
  if (p == kNo || p >= t.size() || t[p] != '"') return false;
  size_t close = p + 1;
  while (close < t.size() && t[close] != '"' && t[close] != '\n') ++close;
  if (close == p + 1 || close >= t.size() || t[close] != '"') return false;
  g[2] = t.substr(p + 1, close - p - 1);
  p = Word(t, Blanks(t, close + 1), "on");
  // The service has to end exactly at the end of the text, which stands for the $ of the pattern.
  return Svc(t, p, &g[3]) == t.size();
}

bool QuickSQLExec(std::string_view t, Groups& g) {
  size_t p = Word(t, Blanks(t, SQLWord(t, 0, &g[1])), "executes");
  p = Word(t, Blanks(t, Quoted(t, p, &g[2])), "on");
  return Svc(t, p, &g[3]) == t.size();
}

bool QuickSQLQuery(std::string_view t, Groups& g) {
  size_t p = Blanks(t, SQLWord(t, Blanks(t, Svc(t, 0, &g[1])), &g[2]));
  p = Quoted(t, Word(t, p, "query"), &g[3]);
  return Body(t, p, &g[4]);
}

bool QuickHTTPResponds(std::string_view t, Groups& g) {
  size_t p = Word(t, Blanks(t, Svc(t, 0, &g[1])), "[HTTP]");
  p = Status3(t, Word(t, p, "responds"), &g[2]);
  return Body(t, p, &g[3]);
}

bool QuickHTTPRequest(std::string_view t, Groups& g) {
  return MaybeSvc(t, g, [&](size_t p) {
    // The path runs to the next blank, so "inputs" is looked for only after it and may be part of
    // the path itself.
    p = Blanks(t, Request(t, Word(t, p, "[HTTP]"), &g[2], &g[3]));
    p = Word(t, p, "inputs");
    if (p == kNo) return false;
    p = Svc(t, MaybeInvalid(t, p, &g[4]), &g[5]);
    return Body(t, p, &g[6]);
  });
}

// (inputs|outputs)\s+
size_t Direction(std::string_view t, size_t p, std::string_view* out) {
  for (std::string_view w : {"inputs", "outputs"}) {
    size_t e = Lit(t, p, w);
    // The view points to a string literal and not into the text, which holds because literals live
    // as long as the program.
    if (e != kNo) {
      *out = w;
      return Blanks(t, e);
    }
  }
  return kNo;
}

bool QuickS3(std::string_view t, Groups& g) {
  return MaybeSvc(t, g, [&](size_t p) {
    p = Lit(t, Word(t, Direction(t, Word(t, p, "[S3]"), &g[2]), "to"), "(");
    p = MaybeBlanks(t, p);
    if (p == kNo) return false;
    size_t e = p;
    // The bucket ends at the first slash; blanks and parentheses are not part of it. The key may
    // hold more slashes and blanks: "(docs/2024/a.json )" gives docs and "2024/a.json ", which
    // readS3 trims.
    while (e < t.size() && t[e] != '/' && t[e] != '(' && t[e] != ')' && !IsPatternSpace(t[e])) {
      ++e;
    }
    if (e == p || e >= t.size() || t[e] != '/') return false;
    g[3] = t.substr(p, e - p);
    size_t k = e + 1;
    size_t close = k;
    while (close < t.size() && t[close] != '(' && t[close] != ')') ++close;
    if (close == k || close >= t.size() || t[close] != ')') return false;
    g[4] = t.substr(k, close - k);
    return Body(t, close + 1, &g[5]);
  });
}

bool QuickMessage(std::string_view t, Groups& g) {
  return MaybeSvc(t, g, [&](size_t p) {
    size_t b = kNo;
    for (std::string_view w : {"KAFKA_MESSAGE", "RABBITMQ", "SQS"}) {
      b = Lit(t, Lit(t, Lit(t, p, "["), w), "]");
      if (b != kNo) {
        g[2] = w;
        break;
      }
    }
    // b is still kNo when no broker word fitted, and the failure passes through here to the test
    // below.
    p = Direction(t, Blanks(t, b), &g[3]);
    if (p == kNo) return false;
    p = Lit(t, Word(t, MaybeInvalid(t, p, &g[4]), "to"), "(");
    if (p == kNo) return false;
    size_t close = t.find(')', p);
    // A name needs at least one byte, as in the pattern. One of blanks alone gets through here.
    if (close == std::string_view::npos || close == p) return false;
    g[5] = t.substr(p, close - p);
    return Body(t, close + 1, &g[6]);
  });
}

// What the text of a form has to start with for its pattern to have a chance: the forms whose
// start does not fit are not tried.
using Fits = bool (*)(std::string_view text, const Lead& lead);
using Quick = bool (*)(std::string_view text, Groups& g);

// A row of the table: the pattern defines the form, `fits` is a cheap test that may let too much
// through but must not refuse a text the pattern would match, and `quick` is null where only the
// pattern reads the form.
struct Form {
  const re2::RE2* re;
  Reader read;
  Fits fits;
  Quick quick = nullptr;
};

// Finds the quick reader by the address of the step reader, so each reader must belong to one
// form. Fault, Restart, Redis and Mongo "executes" and the Mongo query are not listed and get
// null.
Quick QuickOf(Reader read) {
  static const std::pair<Reader, Quick> quick[] = {
      {readHTTPMock, QuickHTTPMock},       {readRedisKey, QuickRedisKey},
      {readMetrics, QuickMetrics},         {readHTTPPoll, QuickHTTPPoll},
      {readSQLFile, QuickSQLFile},         {readSQLExec, QuickSQLExec},
      {readSQLQuery, QuickSQLQuery},       {readHTTPResponds, QuickHTTPResponds},
      {readHTTPRequest, QuickHTTPRequest}, {readS3, QuickS3},
      {readMessage, QuickMessage}};
  for (const auto& [r, q] : quick) {
    if (r == read) return q;
  }
  return nullptr;
}

// Built on the first call and then shared. The rows are tried from the top and the first match
// decides, so their order is part of the grammar.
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
    // The group numbers follow from the order of the joined pieces. A new group in a shared piece
    // moves the later ones and with them the indexes that step readers and quick readers use.
    auto form = [](const std::string& pattern, Reader read, Fits fits) {
      return Form{Compile(pattern), read, fits, QuickOf(read)};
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

// The place, counted from 0, of the Mongo query in the table. A form added or removed before it
// must move this number, or parseInstruction would give the shortened text to another form.
constexpr size_t kMongoQuerySlot = 11;

bool IsAscii(std::string_view t) {
  // Eight bytes at a time.
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= t.size(); i += 8) {
    // Copied with memcpy because the text may start at any address, where a direct eight-byte read
    // would not be allowed.
    uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    any |= w;
  }
  for (; i < t.size(); ++i) any |= static_cast<unsigned char>(t[i]);
  // A byte outside ASCII has its top bit set. All bytes were joined with OR, so one mask over the
  // eight lanes finds it; the leftover bytes only touch the lowest lane.
  return (any & 0x8080808080808080ULL) == 0;
}

// The form's pattern run on the text, with the groups as views into it.
bool MatchPattern(const re2::RE2& re, std::string_view text, Groups& g) {
  int n = re.NumberOfCapturingGroups() + 1;
  // The pieces below have a fixed size, so a form with more groups would be written past their
  // end. This is a mistake in the table and not in the input, hence the abort.
  if (n > static_cast<int>(kMaxGroups)) {
    std::fprintf(stderr, "corvinth: form with too many groups: %s\n", re.pattern().c_str());
    std::abort();
  }
  re2::StringPiece pieces[kMaxGroups];
  re2::StringPiece input(text.data(), text.size());
  // Unanchored is enough because the patterns bring their own ^ and $.
  if (!re.Match(input, 0, input.size(), re2::RE2::UNANCHORED, pieces, n)) return false;
  g = Groups{};
  for (int i = 0; i < n; ++i) {
    // RE2 marks a group that took no part with a null pointer, and the cleared entry stays empty
    // for it.
    if (pieces[i].data() != nullptr) g[i] = std::string_view(pieces[i].data(), pieces[i].size());
  }
  return true;
}

// One form on a text: by its quick reader where it has one and the text is ASCII, else by its
// pattern.
bool MatchForm(const Form& form, std::string_view text, bool ascii, Groups& g) {
  // The groups change only on a match here, while a quick reader that fails may leave some filled.
  // Callers therefore look at them only after true.
  if (form.quick == nullptr || !ascii) return MatchPattern(*form.re, text, g);
  g = Groups{};
  if (!form.quick(text, g)) return false;
  g[0] = text;
  return true;
}

// The kinds for which a trailing "from" file can stand where a body would. S3 writes and SQL
// scripts also read files, but checkFile handles them before it asks here.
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

// Whether a text may end in the data file suffix: what the pattern needs of the end of the text
// (a closing quote, a name without quotes, blanks, "from" and a blank before it), so that most
// texts need no pattern run.
bool MayName(std::string_view t) {
  // Nine bytes is the shortest suffix: a blank, "from", a quote, a name of one byte and the
  // closing quote, with no blank needed before the name's quote in the count but required further
  // down.
  if (t.size() < 9 || t.back() != '"') return false;
  size_t open = t.rfind('"', t.size() - 2);
  // Refuses an empty name: in "" the opening quote is the last byte but one.
  if (open == std::string_view::npos || open + 2 >= t.size()) return false;
  size_t b = open;
  while (b > 0 && IsPatternSpace(t[b - 1])) --b;
  // Needs a blank between "from" and the quote and another before "from". The five bytes are the
  // word and that blank.
  return b < open && b >= 5 && t.substr(0, b).ends_with("from") && IsPatternSpace(t[b - 5]);
}

const re2::RE2& fileSuffix() {
  static const re2::RE2& re = *Compile(R"re(\s+from\s+"([^"\n]+)"$)re");
  return re;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// word() without the copy.
std::pair<std::string_view, bool> WordOf(std::string_view text, std::string_view w) {
  std::string_view t = Trim(text);
  // The word counts only with a blank after it, so "rawdata" and a lone "raw" are not taken for
  // "raw". In both cases the trimmed text is returned, which lets callers go on with it.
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
  // Only the last "$" can start a name that ends the text. "as" itself is not looked for here; the
  // capture pattern does that.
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

// Takes the labels out one by one and collects the text between them. Whatever remains there
// beyond commas and blanks is an error, so a misspelt label is reported and not skipped. Labels
// read before an error stay in `out`.
base::Result<void> readLabels(std::string_view labels, std::map<std::string, std::string>& out,
                              bool by_pattern) {
  static const re2::RE2& label =
      *Compile(R"re(([A-Za-z_][A-Za-z0-9_]*)\s*=\s*("(?:[^"\\]|\\.)*"))re");
  // The pattern stays for text that is not ASCII, whose classes follow UTF-8.
  by_pattern = by_pattern || !IsAscii(labels);
  std::string left;
  size_t pos = 0;
  re2::StringPiece input(labels.data(), labels.size());
  while (pos <= labels.size()) {
    size_t at = 0, end = 0;
    std::string_view name, quoted;
    if (by_pattern) {
      re2::StringPiece m[3];
      if (!label.Match(input, pos, input.size(), re2::RE2::UNANCHORED, m, 3)) break;
      at = static_cast<size_t>(m[0].data() - labels.data());
      end = at + m[0].size();
      name = std::string_view(m[1].data(), m[1].size());
      quoted = std::string_view(m[2].data(), m[2].size());
    } else if (!NextLabel(labels, pos, &at, &end, &name, &quoted)) {
      break;
    }
    // For code="200", method="GET" the text collected is ", ", which the trimming below reduces to
    // nothing. For a="1" x b="2" an x remains and is refused.
    left += labels.substr(pos, at - pos);
    auto value = Unquote(quoted);
    if (!value.ok()) {
      return base::Errorf("invalid label %s: %w", labels.substr(at, end - at), value.error());
    }
    // A label given twice keeps its last value.
    out[std::string(name)] = *value;
    pos = end;
    if (end == at) ++pos;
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
  return base::Ok();
}

size_t formCount() { return forms().size(); }

// Lets one form be tried alone, by either way of reading. Gives 1 for a match, 0 for none and -1
// when there is no quick answer, which leaves `groups` untouched. A slot outside the table throws,
// because of at().
int readForm(size_t slot, std::string_view text, bool quick, std::vector<std::string>* groups) {
  const Form& form = forms().at(slot);
  Groups g;
  bool matched = false;
  if (quick) {
    if (form.quick == nullptr || !IsAscii(text)) return -1;
    matched = MatchForm(form, text, true, g);
  } else {
    matched = MatchPattern(*form.re, text, g);
  }
  groups->clear();
  if (matched) {
    int n = form.re->NumberOfCapturingGroups() + 1;
    for (int i = 0; i < n; ++i) groups->emplace_back(g[i]);
  }
  return matched ? 1 : 0;
}

const std::vector<std::string>& httpMethods() {
  static const std::vector<std::string> methods = {"GET",    "POST", "PUT",    "PATCH",
                                                   "DELETE", "HEAD", "OPTIONS"};
  return methods;
}

// Backslashes count as slashes, so a name that starts with either one is refused on every
// platform.
bool relative(std::string_view name) {
  std::string n = base::ReplaceAll(name, "\\", "/");
  return !n.starts_with("/") && !base::IsAbsPath(n);
}

// Splits on blanks, with single or double quotes grouping. Quoted parts join what touches them:
// a"b c"d is the one word "ab cd". There are no escapes inside quotes; the next quote of the same
// kind ends the part.
base::Result<std::vector<std::string>> splitArgs(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      // After the move the string's content is unspecified, so it is cleared before it is used
      // again.
      word.clear();
      in_word = false;
    } else if (c == '"' || c == '\'') {
      size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) {
        return base::Errorf("a %c is not closed in the Redis command", c);
      }
      word.append(text.substr(i + 1, close - i - 1));
      // Set even when nothing stood between the quotes, so that "" becomes an empty argument and
      // does not vanish.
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

// Adds whole days to what base::ParseDuration reads and accepts only times above zero. Mixed forms
// such as "1h30d" are not read as days, because the part before the d must be digits only.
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
        // Long digit strings are allowed by the form, so each step is checked for overflow and
        // gives the normal message.
        if (__builtin_mul_overflow(days, 10, &days) ||
            __builtin_add_overflow(days, c - '0', &days)) {
          return bad();
        }
      }
      int64_t nanos = 0;
      if (days > 0) {
        // In nanoseconds a day is 86,400,000,000,000, so 106751d still fits in 64 bits and 106752d
        // is refused.
        if (__builtin_mul_overflow(days, kDay, &nanos)) return bad();
        return Duration(nanos);
      }
    }
  }
  auto d = base::ParseDuration(text);
  // "0d" leaves the day branch without a result and arrives here, where zero is refused in any
  // notation.
  if (!d.ok() || d->count() <= 0) return bad();
  return *d;
}

// The copying form of WordOf, for callers that must keep the result longer than the text.
std::pair<std::string, bool> word(std::string_view text, std::string_view w) {
  auto [rest, found] = WordOf(text, w);
  return {std::string(rest), found};
}

namespace {

// The count suffix read from the end: blanks, "exactly", "at least" or "at most", blanks,
// digits, blanks and "time" or "times"; the start of the first blank, and the word and the
// digits. False when the text does not end so.
bool CountSuffix(std::string_view t, size_t* start, std::string_view* word,
                 std::string_view* digits) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto blanks_before = [&](size_t e) {
    while (e > 0 && IsPatternSpace(t[e - 1])) --e;
    return e;
  };
  // Works from the end, without a pattern. In "x exactly 2 times" e is 12, the digit is at 10, the
  // word at 2 and the blank before it at 1, so start is 1 and "x" remains.
  size_t e = t.ends_with("times") ? t.size() - 5 : t.ends_with("time") ? t.size() - 4 : kNo;
  if (e == kNo) return false;
  size_t d_end = blanks_before(e);
  if (d_end == e) return false;
  size_t d = d_end;
  while (d > 0 && is_digit(t[d - 1])) --d;
  if (d == d_end) return false;
  size_t w_end = blanks_before(d);
  if (w_end == d) return false;
  std::string_view head = t.substr(0, w_end);
  size_t w = kNo;
  if (head.ends_with("exactly")) {
    w = w_end - 7;
  } else if (head.ends_with("least") || head.ends_with("most")) {
    size_t at_end = blanks_before(w_end - (head.ends_with("least") ? 5 : 4));
    // "at" and "least" need a blank between them but may have several, so the word handed out can
    // be "at   least". That is why readTimes looks at its ending.
    if (at_end < w_end - (head.ends_with("least") ? 5 : 4) && t.substr(0, at_end).ends_with("at")) {
      w = at_end - 2;
    }
  }
  if (w == kNo) return false;
  size_t b = blanks_before(w);
  // The suffix must be set off from the text before it. A count that starts the text is not taken
  // as one.
  if (b == w) return false;
  *start = b;
  *word = t.substr(w, w_end - w);
  *digits = t.substr(d, d_end - d);
  return true;
}

}  // namespace

// Gives the text without its count, or the whole text when there is none, and then Min and Max
// keep what they had. "at least 2 times" sets Min to 2, "exactly 2 times" both to 2, "at most 3
// times" the range 0 to 3.
base::Result<std::string_view> readTimes(Step& step, std::string_view text) {
  size_t start = 0;
  std::string_view word, digits;
  if (!CountSuffix(text, &start, &word, &digits)) return text;
  std::string_view g[3] = {text.substr(start), word, digits};
  int64_t n = 0;
  for (char c : g[2]) {
    // The number of digits is not limited, so an overflow becomes an error and not a wrapped
    // count.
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
  return text.substr(0, start);
}

// Has to run after readBody, because it looks at HasBody to find a body given along with a file.
// S3 writes made the same checks in readS3, with their own messages.
base::Result<void> checkFile(const Step& step) {
  if (step.File.empty() || step.Kind == KindS3Write) return base::Ok();
  if (!relative(step.File)) {
    return base::Error("the file of 'from' is relative to the folder of the .corvinth file");
  }
  // A script names its file as part of the form and takes no body, so only its path matters.
  if (!step.Script) {
    if (!TakesFile(step.Kind)) return base::Error("this instruction has no 'from'");
    if (step.HasBody) return base::Error("'with' or 'from', not both");
  }
  return base::Ok();
}

// Kind and Role must be set before this, since only sent requests and messages and the answers of
// Mock and Fault take raw text.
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
  // Decoded once while parsing to report bad base64 at this step. RawBytes reads the step, so Body
  // and Raw are set first; the bytes themselves are not kept here.
  auto bytes = step.RawBytes();
  if (!bytes.ok()) return base::Errorf("invalid base64 after 'raw': %w", bytes.error());
  return base::Ok();
}

// Tries the shapes in turn: "raw", then "exactly", then a variable with optional changes, then
// plain JSON. On success HasBody is set, while Body stays empty if a variable is used without
// "and".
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
  // Only the marker word is refused at this point; the same marker as a field inside the JSON is
  // found after decoding.
  if (exactly && step.Role == RoleAction) return compares();

  std::vector<std::string> g;
  size_t end = 0;
  // The name must be followed by a blank or the end. Other text that starts with "$" falls through
  // to the JSON reader and its error.
  if (text2.starts_with('$') && Match(variable, text2, &g, nullptr, &end)) {
    if (step.Role == RoleCheck) {
      return base::Errorf("to compare with a variable, write it as a JSON string: \"$%s\"", g[1]);
    }
    step.From = g[1];
    step.HasBody = true;
    std::string_view rest = Trim(std::string_view(text2).substr(end));
    // '$order and {"a": 1} without ("debug")' gives From "order", Body {"a": 1} and Without with
    // "debug". The two parts are optional, but "and" has to come first.
    if (rest.starts_with("and")) {
      std::string_view after = rest.substr(3);
      size_t i = 0;
      while (i < after.size() && IsJsonSpace(after[i])) ++i;
      if (i == after.size() || after[i] != '{') {
        auto why = i == after.size() ? base::Error("unexpected end of JSON input")
                                     : base::Error("the changes are not a JSON object");
        return base::Errorf("invalid JSON object after 'and': %w", why);
      }
      // The object is measured before it is parsed, because more text may follow it and
      // json::Parse gets the object alone.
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
      // Swapping the parentheses for brackets turns the list into a JSON array, so quoting and
      // escapes follow JSON. An empty list, or an entry that is not a string, gets the same
      // message.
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
    // Looked at only after decoding has failed, to give a better hint for text like {"a": exactly
    // {...}}.
    if (Match(misplaced, text2)) {
      return base::Error("inside the JSON, 'exactly' is a field: { \"$exactly\": {...} }");
    }
    return base::Errorf("invalid JSON after 'with': %w", value.error());
  }
  if (step.Role == RoleAction && jsonmatch::HasExactly(*value)) return compares();
  // 'exactly {"a": 1}' is stored as {"$exactly": {"a": 1}}, the same shape as when the field is
  // written by hand. Simple values are stored as they are.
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

// Splits the text at "outputs" and reads each half with cutTail, so both can have their own
// headers and body. The first half fills the step, the second its Reply.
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
  std::vector<std::string> g1, g2;
  if (!Match(on, listen.head, &g1) || !Match(to, answer.head, &g2)) return shape;
  step.Topic = std::string(Trim(g1[1]));
  if (listen.headers) step.Headers = *listen.headers;
  auto reply = std::make_shared<Reply>();
  reply->Topic = std::string(Trim(g2[1]));
  if (answer.headers) reply->Headers = *answer.headers;
  // Compared after trimming, so blanks inside the parentheses do not hide that both are one topic.
  // The mock would otherwise be set off by its own answers.
  if (step.Topic == reply->Topic) {
    return base::Error("a Kafka mock cannot answer on the topic it listens to");
  }
  // Only the answer needs a body. The one on the listening side is a filter, and without it
  // HasBody stays false.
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

// The step reaches the caller only on success; on an error the partly filled one is dropped.
base::Result<Step> parseInstruction(std::string_view text, int role, int line) {
  Step step;
  TRY(parseInstruction(text, role, line, step));
  return step;
}

// Fills the caller's step in place and does not reset it, so it must come in with its default
// values: the readers take a filled File or As as a sign that the suffix was written. After an
// error it may be partly filled.
base::Result<void> parseInstruction(std::string_view text_in, int role, int line, Step& step,
                                    int tail_word) {
  static const re2::RE2& capture = *Compile(R"re(\s+as\s+\$([A-Za-z_][A-Za-z0-9_]*)$)re");
  if (text_in.starts_with("Mock on ")) {
    // Must come before the suffixes are cut, because a Kafka mock has headers and bodies in two
    // places and cuts them itself.
    ASSIGN_OR_RETURN(step, parseKafkaMock(text_in, role, line));
    return base::Ok();
  }
  step.Line = line;
  step.Role = role;
  std::string_view text = text_in;
  std::vector<std::string> g;
  size_t start = 0;
  // The capture is the last thing in a text, so it goes first and the file suffix can then stand
  // at the end. In an action it is not cut and stays part of the text.
  if (role == RoleCheck && MayCapture(text) && Match(capture, text, &g, &start)) {
    step.As = g[1];
    text = text.substr(0, start);
  }
  if (MayName(text) && Match(fileSuffix(), text, &g, &start)) {
    step.File = g[1];
    text = text.substr(0, start);
  }
  // The suffixes end the text: a tail word before them stays where it was.
  if (tail_word >= 0 && static_cast<size_t>(tail_word) + 4 > text.size()) tail_word = kTailUnknown;
  Tail tail;
  TRY(cutTail(text, tail, tail_word));
  if (tail.headers) {
    std::string_view head = tail.head;
    // Looks at the head alone, so that one of these words inside a body does not count.
    if (head.find("[SQL]") != std::string_view::npos ||
        head.find("[CRATE]") != std::string_view::npos ||
        head.find("[MONGO]") != std::string_view::npos) {
      return base::Error("database instructions have no headers");
    }
    step.Headers = std::move(*tail.headers);
    // The data file may stand before the headers as well, where it comes to the end only now. A
    // file already found after them is not replaced.
    if (step.File.empty() && MayName(tail.head) && Match(fileSuffix(), tail.head, &g, &start)) {
      step.File = g[1];
      tail.head = tail.head.substr(0, start);
    }
  }
  ASSIGN_OR_RETURN(std::string_view head2, readTimes(step, tail.head));
  // The text the forms read: the instruction as it stands, or rebuilt without its suffixes.
  std::string rebuilt;
  // readTimes returns a front part of the head, so the two differ only if a count was cut. If
  // nothing was cut, the forms read the text without a copy.
  const bool rebuild = tail.headers || head2 != tail.head;
  if (rebuild) {
    // The six extra bytes are for " with ".
    rebuilt.reserve(head2.size() + 6 + tail.with.size());
    rebuilt.append(head2);
    if (!tail.with.empty()) rebuilt.append(" with ").append(tail.with);
  }
  // The groups and the body are views into this text, and in the rebuilt case into a local string.
  // They must be used up before the function returns.
  std::string_view forms_text = rebuild ? std::string_view(rebuilt) : text;
  const auto& table = forms();
  const Lead lead = LeadOf(forms_text);
  // Only the slot of the short text needs its lead: found once it is reached.
  std::optional<Lead> short_lead;
  const bool ascii = IsAscii(forms_text);
  // The short text is a part of the text the forms read.
  const bool short_ascii = ascii || IsAscii(head2);
  Groups groups;
  for (size_t slot = 0; slot < table.size(); ++slot) {
    // The Mongo query ends in an optional {...} that would run on into the JSON of a body, so this
    // form gets the text cut before "with".
    bool short_text = slot == kMongoQuerySlot;
    std::string_view candidate = short_text ? head2 : forms_text;
    if (short_text && !short_lead) short_lead = LeadOf(head2);
    if (!table[slot].fits(candidate, short_text ? *short_lead : lead)) continue;
    if (!MatchForm(table[slot], candidate, short_text ? short_ascii : ascii, groups)) continue;
    // An error from the reader ends the search. The form has matched by then, so its message is
    // more exact than trying the later forms.
    ASSIGN_OR_RETURN(std::string_view body, table[slot].read(step, groups));
    // The short text had no body in it, so the part that cutTail set aside takes its place.
    if (short_text) body = tail.with;
    if (!Trim(body).empty()) TRY(readBody(step, body));
    return checkFile(step);
  }
  // Reached when no form matched. The text is shortened for the message and the list of known
  // forms follows it.
  return base::Error("cannot understand instruction: " + Cut80(forms_text) + kExpected);
}

}  // namespace morlisk::corvinth
