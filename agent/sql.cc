#include "agent/sql.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "json/value.h"

namespace morlisk::agent {
namespace {

using agentapi::SQLResult;
using agentapi::Texts;

enum class Dialect { kPostgres, kCrate, kMySQL };

// What running one text gave: the rows of the last statement that returned rows, and the rows
// changed by all of them.
struct Outcome {
  std::vector<json::Object> rows;
  int64_t affected = 0;
};

// A number column's text as a JSON number when it is one (not NaN or Infinity).
json::Value NumberOrText(const char* text) {
  std::string s(text);
  if (s.empty() || s == "NaN" || s.find("Infinity") != std::string::npos ||
      s.find("inf") != std::string::npos || s.find("nan") != std::string::npos) {
    return json::Value(s);
  }
  auto parsed = json::Parse(s);
  if (parsed.ok() && parsed->is_number()) return *parsed;
  return json::Value(s);
}

json::Value JSONOrText(std::string_view text) {
  auto parsed = json::Parse(text);
  if (parsed.ok()) return *parsed;
  return json::Value(std::string(text));
}

// Time limit for connecting: what is left of the context's deadline, at least a second.
int ConnectSeconds(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return 10;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline -
                                                               std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 1, 60));
}

class Session {
 public:
  virtual ~Session() = default;
  virtual base::Result<Outcome> Run(const base::Context& ctx, const std::string& sql) = 0;
  virtual std::string QuoteIdent(const std::string& name) = 0;
};

class PgSession : public Session {
 public:
  ~PgSession() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }

  base::Result<void> Open(const base::Context& ctx, const base::Url& url, Dialect dialect) {
    std::string db = std::string(base::TrimPrefix(url.path, "/"));
    std::string port = url.port.empty() ? "5432" : url.port;
    std::string timeout = std::to_string(ConnectSeconds(ctx));
    std::string password = url.password.value_or("");
    std::vector<const char*> keys = {"host",     "port",       "user",           "dbname",
                                     "password", "connect_timeout", "gssencmode", "sslmode",
                                     "application_name", nullptr};
    std::vector<const char*> values = {url.host.c_str(),
                                       port.c_str(),
                                       url.user.c_str(),
                                       db.c_str(),
                                       password.c_str(),
                                       timeout.c_str(),
                                       "disable",
                                       dialect == Dialect::kCrate ? "disable" : "prefer",
                                       "morlisk-agent",
                                       nullptr};
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn_ == nullptr) return base::Errorf("cannot connect to %s: out of memory", url.HostPort());
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    if (PQstatus(conn_) != CONNECTION_OK) {
      return base::Errorf("cannot connect to %s: %s", url.HostPort(),
                          base::TrimSpace(PQerrorMessage(conn_)));
    }
    return base::Ok();
  }

  base::Result<Outcome> Run(const base::Context& ctx, const std::string& sql) override {
    PGcancel* cancel = PQgetCancel(conn_);
    base::CallbackHandle on_cancel = ctx.OnCancel([cancel](const base::Error&) {
      char buf[256];
      if (cancel != nullptr) PQcancel(cancel, buf, sizeof buf);
    });
    base::Result<Outcome> out = RunAll(sql);
    on_cancel.Reset();
    if (cancel != nullptr) PQfreeCancel(cancel);
    if (!out.ok() && ctx.Done()) return base::Errorf("the statement was stopped: %v", *ctx.Err());
    return out;
  }

  std::string QuoteIdent(const std::string& name) override {
    char* quoted = PQescapeIdentifier(conn_, name.data(), name.size());
    std::string out = quoted != nullptr ? quoted : "\"\"";
    PQfreemem(quoted);
    return out;
  }

 private:
  base::Result<Outcome> RunAll(const std::string& sql) {
    if (PQsendQuery(conn_, sql.c_str()) == 0) {
      return base::Errorf("%s", base::TrimSpace(PQerrorMessage(conn_)));
    }
    Outcome out;
    std::optional<base::Error> failure;
    while (PGresult* res = PQgetResult(conn_)) {
      ExecStatusType status = PQresultStatus(res);
      if (status == PGRES_TUPLES_OK) {
        out.rows = Rows(res);
      } else if (status == PGRES_COMMAND_OK) {
        const char* n = PQcmdTuples(res);
        if (n != nullptr && *n != '\0') out.affected += std::strtoll(n, nullptr, 10);
      } else if (!failure) {
        const char* msg = PQresultErrorMessage(res);
        failure = base::Errorf("%s", base::TrimSpace(msg != nullptr ? msg : "the statement failed"));
      }
      PQclear(res);
    }
    if (failure) return *failure;
    return out;
  }

  static std::vector<json::Object> Rows(PGresult* res) {
    std::vector<json::Object> rows;
    int n = PQntuples(res), cols = PQnfields(res);
    rows.reserve(n);
    for (int r = 0; r < n; ++r) {
      json::Object row;
      for (int c = 0; c < cols; ++c) {
        row[PQfname(res, c)] = Cell(res, r, c);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  static json::Value Cell(PGresult* res, int r, int c) {
    if (PQgetisnull(res, r, c)) return json::Value();
    const char* text = PQgetvalue(res, r, c);
    switch (PQftype(res, c)) {
      case 16:  // bool
        return json::Value(text[0] == 't');
      case 20:
      case 21:
      case 23:
      case 26:
      case 700:
      case 701:
      case 1700:
        return NumberOrText(text);
      case 114:
      case 3802:
        return JSONOrText(text);
      case 17: {  // bytea
        size_t len = 0;
        unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &len);
        if (bytes == nullptr) return json::Value(std::string(text));
        std::string data(reinterpret_cast<char*>(bytes), len);
        PQfreemem(bytes);
        return json::Value("base64:" + base::Base64Encode(data));
      }
      default:
        return json::Value(std::string(text));
    }
  }

  PGconn* conn_ = nullptr;
};

class MySession : public Session {
 public:
  ~MySession() override {
    if (conn_ != nullptr) mysql_close(conn_);
  }

  base::Result<void> Open(const base::Context& ctx, const base::Url& url) {
    conn_ = mysql_init(nullptr);
    if (conn_ == nullptr) return base::Errorf("cannot connect to %s: out of memory", url.HostPort());
    unsigned int timeout = static_cast<unsigned int>(ConnectSeconds(ctx));
    mysql_options(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    std::string db = std::string(base::TrimPrefix(url.path, "/"));
    unsigned int port = url.port.empty() ? 3306 : static_cast<unsigned int>(std::stoi(url.port));
    std::string password = url.password.value_or("");
    if (mysql_real_connect(conn_, url.host.c_str(), url.user.c_str(), password.c_str(),
                           db.empty() ? nullptr : db.c_str(), port, nullptr,
                           CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS) == nullptr) {
      return base::Errorf("cannot connect to %s: %s", url.HostPort(), mysql_error(conn_));
    }
    mysql_set_character_set(conn_, "utf8mb4");
    return base::Ok();
  }

  base::Result<Outcome> Run(const base::Context& ctx, const std::string& sql) override {
    // A blocked read ends when the socket is shut down; the connection is not used again.
    int fd = static_cast<int>(mysql_get_socket(conn_));
    base::CallbackHandle on_cancel =
        ctx.OnCancel([fd](const base::Error&) { ::shutdown(fd, SHUT_RDWR); });
    base::Result<Outcome> out = RunAll(sql);
    on_cancel.Reset();
    if (!out.ok() && ctx.Done()) return base::Errorf("the statement was stopped: %v", *ctx.Err());
    return out;
  }

  std::string QuoteIdent(const std::string& name) override {
    return "`" + base::ReplaceAll(name, "`", "``") + "`";
  }

 private:
  base::Result<Outcome> RunAll(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
      return base::Errorf("%s", mysql_error(conn_));
    }
    Outcome out;
    for (;;) {
      MYSQL_RES* res = mysql_store_result(conn_);
      if (res != nullptr) {
        out.rows = Rows(res);
        mysql_free_result(res);
      } else if (mysql_field_count(conn_) == 0) {
        my_ulonglong n = mysql_affected_rows(conn_);
        if (n != static_cast<my_ulonglong>(-1)) out.affected += static_cast<int64_t>(n);
      } else {
        return base::Errorf("%s", mysql_error(conn_));
      }
      int next = mysql_next_result(conn_);
      if (next == -1) break;
      if (next > 0) return base::Errorf("%s", mysql_error(conn_));
    }
    return out;
  }

  static std::vector<json::Object> Rows(MYSQL_RES* res) {
    std::vector<json::Object> rows;
    unsigned int cols = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      json::Object out;
      for (unsigned int c = 0; c < cols; ++c) {
        out[fields[c].name] = Cell(fields[c], row[c], lengths[c]);
      }
      rows.push_back(std::move(out));
    }
    return rows;
  }

  static json::Value Cell(const MYSQL_FIELD& field, const char* text, unsigned long len) {
    if (text == nullptr) return json::Value();
    std::string_view value(text, len);
    switch (field.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_YEAR:
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        return NumberOrText(std::string(value).c_str());
      case MYSQL_TYPE_JSON:
        return JSONOrText(value);
      case MYSQL_TYPE_TINY_BLOB:
      case MYSQL_TYPE_MEDIUM_BLOB:
      case MYSQL_TYPE_LONG_BLOB:
      case MYSQL_TYPE_BLOB:
      case MYSQL_TYPE_STRING:
      case MYSQL_TYPE_VAR_STRING:
      case MYSQL_TYPE_BIT:
        // Character set 63 is "binary": bytes rather than text.
        if (field.charsetnr == 63) return json::Value("base64:" + base::Base64Encode(value));
        return json::Value(std::string(value));
      default:
        return json::Value(std::string(value));
    }
  }

  MYSQL* conn_ = nullptr;
};

struct Database {
  Dialect dialect;
  std::unique_ptr<Session> session;
};

base::Result<Database> Open(const base::Context& ctx, const std::string& text) {
  auto url = base::ParseUrl(text);
  if (!url.ok()) return url.error();
  Database db;
  if (url->scheme == "postgres" || url->scheme == "postgresql") {
    db.dialect = Dialect::kPostgres;
  } else if (url->scheme == "crate") {
    db.dialect = Dialect::kCrate;
  } else if (url->scheme == "mysql") {
    db.dialect = Dialect::kMySQL;
  } else {
    return base::Errorf("unknown database scheme %q: expected postgres, mysql or crate",
                        url->scheme);
  }
  if (url->host.empty()) return base::Errorf("the database URL %s names no host", url->String(true));
  if (db.dialect == Dialect::kMySQL) {
    auto s = std::make_unique<MySession>();
    TRY(s->Open(ctx, *url));
    db.session = std::move(s);
  } else {
    auto s = std::make_unique<PgSession>();
    TRY(s->Open(ctx, *url, db.dialect));
    db.session = std::move(s);
  }
  return db;
}

struct Table {
  std::string schema, name;
  std::string Label(Dialect d) const {
    bool default_schema = d == Dialect::kMySQL || (d == Dialect::kPostgres && schema == "public") ||
                          (d == Dialect::kCrate && schema == "doc");
    return default_schema ? name : schema + "." + name;
  }
};

base::Result<std::vector<Table>> Tables(const base::Context& ctx, Database& db) {
  std::string sql;
  switch (db.dialect) {
    case Dialect::kPostgres:
      sql =
          "SELECT n.nspname AS s, c.relname AS t FROM pg_catalog.pg_class c JOIN "
          "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p') AND "
          "NOT c.relispartition AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND "
          "n.nspname NOT LIKE 'pg\\_toast%' ORDER BY 1, 2";
      break;
    case Dialect::kCrate:
      sql =
          "SELECT table_schema AS s, table_name AS t FROM information_schema.tables WHERE "
          "table_type = 'BASE TABLE' AND table_schema NOT IN ('information_schema', "
          "'pg_catalog', 'sys', 'blob') ORDER BY 1, 2";
      break;
    case Dialect::kMySQL:
      sql =
          "SELECT table_schema AS s, table_name AS t FROM information_schema.tables WHERE "
          "table_schema = DATABASE() AND table_type = 'BASE TABLE' ORDER BY 1, 2";
      break;
  }
  ASSIGN_OR_RETURN(Outcome out, db.session->Run(ctx, sql));
  std::vector<Table> tables;
  for (const json::Object& row : out.rows) {
    auto s = row.find("s"), t = row.find("t");
    if (s == row.end() || t == row.end() || !s->second.is_string() || !t->second.is_string()) {
      continue;
    }
    tables.push_back({s->second.as_string(), t->second.as_string()});
  }
  return tables;
}

std::string Qualified(Database& db, const Table& t) {
  return db.session->QuoteIdent(t.schema) + "." + db.session->QuoteIdent(t.name);
}

}  // namespace

Texts SplitStatements(std::string_view script) {
  Texts out;
  std::string current;
  auto flush = [&] {
    std::string_view trimmed = base::TrimSpace(current);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    current.clear();
  };
  size_t i = 0;
  while (i < script.size()) {
    char c = script[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t end = i + 1;
      while (end < script.size()) {
        if (script[end] == '\\' && c != '"' && end + 1 < script.size()) {
          end += 2;
          continue;
        }
        if (script[end] == c) {
          if (end + 1 < script.size() && script[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      end = std::min(end + 1, script.size());
      current.append(script.substr(i, end - i));
      i = end;
    } else if (c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
      size_t end = script.find('\n', i);
      end = end == std::string_view::npos ? script.size() : end;
      current.append(script.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < script.size() && script[i + 1] == '*') {
      size_t end = script.find("*/", i + 2);
      end = end == std::string_view::npos ? script.size() : end + 2;
      current.append(script.substr(i, end - i));
      i = end;
    } else if (c == '$') {
      // A dollar quote: $tag$ ... $tag$.
      size_t tag_end = i + 1;
      while (tag_end < script.size() &&
             (std::isalnum(static_cast<unsigned char>(script[tag_end])) || script[tag_end] == '_')) {
        ++tag_end;
      }
      if (tag_end < script.size() && script[tag_end] == '$') {
        std::string_view tag = script.substr(i, tag_end - i + 1);
        size_t close = script.find(tag, tag_end + 1);
        size_t end = close == std::string_view::npos ? script.size() : close + tag.size();
        current.append(script.substr(i, end - i));
        i = end;
      } else {
        current.push_back(c);
        ++i;
      }
    } else if (c == ';') {
      flush();
      ++i;
    } else {
      current.push_back(c);
      ++i;
    }
  }
  flush();
  return out;
}

base::Result<SQLResult> SQL(const base::Context& ctx, const agentapi::SQLRequest& req) {
  ASSIGN_OR_RETURN(Database db, Open(ctx, req.URL));
  SQLResult result;
  Texts statements;
  // CrateDB runs one statement per query; the others take a script whole.
  if (req.Script && db.dialect == Dialect::kCrate) {
    statements = SplitStatements(req.SQL);
  } else {
    statements.push_back(req.SQL);
  }
  for (const std::string& statement : statements) {
    ASSIGN_OR_RETURN(Outcome out, db.session->Run(ctx, statement));
    result.Affected += out.affected;
    if (req.Query) result.Rows = std::move(out.rows);
  }
  return result;
}

base::Result<Texts> SeededTables(const base::Context& ctx, const std::string& url) {
  ASSIGN_OR_RETURN(Database db, Open(ctx, url));
  ASSIGN_OR_RETURN(std::vector<Table> tables, Tables(ctx, db));
  Texts seeded;
  for (const Table& t : tables) {
    ASSIGN_OR_RETURN(Outcome out, db.session->Run(ctx, "SELECT 1 FROM " + Qualified(db, t) +
                                                           " LIMIT 1"));
    if (!out.rows.empty()) seeded.push_back(t.Label(db.dialect));
  }
  return seeded;
}

base::Result<void> EmptyTables(const base::Context& ctx, const std::string& url,
                               const Texts& keep) {
  ASSIGN_OR_RETURN(Database db, Open(ctx, url));
  ASSIGN_OR_RETURN(std::vector<Table> tables, Tables(ctx, db));
  Texts names;
  for (const Table& t : tables) {
    if (std::find(keep.begin(), keep.end(), t.Label(db.dialect)) != keep.end()) continue;
    names.push_back(Qualified(db, t));
  }
  if (names.empty()) return base::Ok();
  switch (db.dialect) {
    case Dialect::kPostgres: {
      auto out = db.session->Run(ctx, "TRUNCATE TABLE " + base::Join(names, ", ") +
                                          " RESTART IDENTITY");
      if (!out.ok()) return out.error();
      break;
    }
    case Dialect::kCrate:
      for (const std::string& n : names) {
        TRY(db.session->Run(ctx, "DELETE FROM " + n));
        TRY(db.session->Run(ctx, "REFRESH TABLE " + n));
      }
      break;
    case Dialect::kMySQL: {
      std::string sql = "SET FOREIGN_KEY_CHECKS = 0;";
      for (const std::string& n : names) sql += " TRUNCATE TABLE " + n + ";";
      sql += " SET FOREIGN_KEY_CHECKS = 1";
      TRY(db.session->Run(ctx, sql));
      break;
    }
  }
  return base::Ok();
}

}  // namespace morlisk::agent
