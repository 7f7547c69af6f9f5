// The step record: one instruction line of a scenario file, read into a flat record whose Kind
// names the instruction form and whose Role says whether the tool does it or verifies it.
// Steps are read-only after parsing; every later change is made on a copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "json/value.h"
#include "jsonmatch/jsonmatch.h"

namespace re2 {
class RE2;
}

namespace morlisk::corvinth {

using base::Duration;

// Role of a step.
inline constexpr int RoleAction = 0;
inline constexpr int RoleCheck = 1;

// Kind of a step: the instruction form.
inline constexpr int KindNone = -1;  // a line that did not parse
inline constexpr int KindHTTPRequest = 0;
inline constexpr int KindHTTPResponds = 1;
inline constexpr int KindMessageIn = 2;
inline constexpr int KindMessageOut = 3;
inline constexpr int KindHTTPMock = 4;
inline constexpr int KindSQLExec = 5;
inline constexpr int KindSQLQuery = 6;
inline constexpr int KindMongoExec = 7;
inline constexpr int KindMongoQuery = 8;
inline constexpr int KindS3Write = 9;
inline constexpr int KindS3Check = 10;
inline constexpr int KindKafkaMock = 11;
inline constexpr int KindHTTPPoll = 12;
inline constexpr int KindRedisExec = 13;
inline constexpr int KindRedisKey = 14;
inline constexpr int KindMetrics = 15;
inline constexpr int KindFault = 16;
inline constexpr int KindRestart = 17;

// What a metric check compares.
inline constexpr int ChangeIncreasesBy = 0;
inline constexpr int ChangeDoesNotChange = 1;
inline constexpr int ChangeIs = 2;
inline constexpr int ChangeIsAtLeast = 3;
inline constexpr int ChangeIsAtMost = 4;

using HeaderMap = std::map<std::string, std::string>;

// The answer of a Kafka mock.
struct Reply {
  std::string Topic;
  HeaderMap Headers;
  std::optional<json::Value> Body;
};

struct Expiry {
  bool Checked = false;
  bool Never = false;
  Duration In{0};
  Duration Within{0};
};

// The record type under another name, so that the field can carry the record's own name.
using ExpiryRecord = Expiry;

struct RedisKeys {
  std::string RedisKey;
  bool Absent = false;
  ExpiryRecord Expiry;
};

struct Metric {
  std::string MetricName;
  std::map<std::string, std::string> Labels;
  int Change = 0;
  double Value = 0;
};

struct Failure {
  Duration Delay{0};
  bool Unreachable = false;
  bool Ends = false;
};

// How a value is written into the text of an SQL string literal: standard SQL doubles the
// single quote; MySQL and MariaDB also read a backslash as an escape, so it is doubled too.
enum class SqlQuoting { kStandard, kBackslash };

// The quoting of a database kind by its name ("mysql" and "mariadb" escape backslashes).
SqlQuoting QuotingOf(std::string_view database_kind);

struct Step : RedisKeys, Metric, Failure {
  int Line = 0;
  std::string Text;
  int Role = RoleAction;
  int Kind = KindNone;
  std::string Service;
  std::string Target;
  std::string Method;
  std::string Path;
  std::string Broker;
  std::string Topic;
  int Status = 0;
  std::string SQL;
  // "SQL" or "CRATE" for SQL steps; empty for MongoDB steps.
  std::string Language;
  std::string Collection;
  std::string Document;
  std::string Bucket;
  std::string Key;
  std::string File;
  bool Script = false;
  bool Negated = false;
  bool Still = false;
  bool Invalid = false;
  bool Raw = false;
  int64_t Min = 1;
  int64_t Max = -1;
  bool HasBody = false;
  // Numbers held as their literal text; absent without a body or when only a variable is named.
  std::optional<json::Value> Body;
  std::string From;
  std::vector<std::string> Without;
  HeaderMap Headers;
  std::shared_ptr<const corvinth::Reply> Reply;
  std::string As;
  std::vector<std::string> Uses;
  std::shared_ptr<const re2::RE2> Pattern;
  std::vector<std::string> Args;

  // The bytes to send for a raw body: "base64:" and standard Base64, or the text's own bytes.
  base::Result<std::string> RawBytes() const;
  // Every variable name the step mentions, sorted, each once.
  std::vector<std::string> Vars() const;
  // An HTTP mock, a Kafka mock or a fault: installed as a stub instead of performed.
  bool IsMock() const;
  // A copy with the recorded references replaced by the captured values, each escaped for the
  // text that holds it. Fails when a value would put a line break into a header.
  base::Result<Step> Fill(const jsonmatch::Vars& values,
                          SqlQuoting quoting = SqlQuoting::kStandard) const;
};

// The variable values of a body and of header values, sorted, each once.
std::vector<std::string> varsOf(const HeaderMap& headers, const std::optional<json::Value>& body);

}  // namespace morlisk::corvinth
