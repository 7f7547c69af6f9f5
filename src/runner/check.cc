// The checks of what a service did after the trigger: requests it received, the trigger's
// answer, messages it published, objects it wrote, rows and documents it left. Each call reads
// everything afresh from the agent and counts the matches.
#include "agentapi/protocol.h"
#include "base/format.h"
#include "base/text.h"
#include "infra/registry.h"
#include "jsonmatch/vars.h"
#include "runner/runner.h"

namespace morlisk::runner {
namespace {

constexpr char kAgent[] = "morlisk-agent";

const json::Value& inner(const json::Value& body) {
  if (body.is_object() && body.as_object().size() == 1) {
    if (const json::Value* v = body.Find("$exactly")) return *v;
  }
  return body;
}

// A value filled into a query filter: a scalar as it is, anything else only as an equality, so
// that a captured object can never turn the filter into an operator query.
jsonmatch::Vars filterValues(const jsonmatch::Vars& vars) {
  jsonmatch::Vars out;
  for (const auto& [name, v] : vars) {
    out[name] = v.is_object() || v.is_array() ? json::Value(json::Object{{"$eq", v}}) : v;
  }
  return out;
}

}  // namespace

base::Result<corvinth::SqlQuoting> Runner::quotingOf(const Step& step) const {
  if (step.Kind != corvinth::KindSQLExec && step.Kind != corvinth::KindSQLQuery) {
    return corvinth::SqlQuoting::kStandard;
  }
  ASSIGN_OR_RETURN(auto service, LW->Service(step.Service));
  auto use = infra::DatabaseOf(*service, step.Language);
  if (!use) return base::Errorf("[%s] has no database", step.Service);
  return corvinth::QuotingOf(use->Kind->Name());
}

base::Result<std::string> Runner::databaseURL(const std::string& service,
                                              const std::string& language) const {
  ASSIGN_OR_RETURN(auto s, LW->Service(service));
  auto use = infra::DatabaseOf(*s, language);
  if (!use) return base::Errorf("[%s] has no database", service);
  return use->Kind->URL(s->Name, use->Name);
}

base::Result<found> Runner::check(const base::Context& ctx, const agentapi::HTTPResult* trigger,
                                  const Vars& known, double baseline, const Step& step) const {
  ASSIGN_OR_RETURN(corvinth::SqlQuoting quoting, quotingOf(step));
  ASSIGN_OR_RETURN(Step filled, step.Fill(known, quoting));
  switch (filled.Kind) {
    case corvinth::KindHTTPRequest:
      return checkRequest(ctx, known, filled);
    case corvinth::KindHTTPResponds:
      return checkResponse(trigger, known, filled);
    case corvinth::KindMessageOut:
      return checkMessage(ctx, known, filled);
    case corvinth::KindSQLQuery:
      return checkRows(ctx, known, filled);
    case corvinth::KindMongoQuery:
      return checkDocuments(ctx, known, filled);
    case corvinth::KindS3Check:
      return checkObject(ctx, known, filled);
    case corvinth::KindHTTPPoll:
      return checkEndpoint(ctx, known, filled);
    case corvinth::KindRedisKey:
      return checkRedis(ctx, known, filled);
    case corvinth::KindMetrics:
      return checkMetric(ctx, baseline, filled);
    default:
      return base::Error("cannot check this instruction");
  }
}

base::Result<found> Runner::checkRequest(const base::Context& ctx, const Vars& known,
                                         const Step& step) const {
  ASSIGN_OR_RETURN(std::vector<agentapi::Record> list, records(ctx, step.Target));
  found f;
  std::vector<miss> misses;
  for (const agentapi::Record& rec : list) {
    if (rec.Method != step.Method || !agentapi::PathMatches(step.Path, rec.Path)) continue;
    if (rec.Caller != step.Service) {
      misses.push_back({base::Format("%s %s came from [%s], not [%s]", rec.Method, rec.Path,
                                     callerOf(rec), step.Service),
                        distance(rec.RequestHeaders, rec.RequestBody, known, step) + 1});
      continue;
    }
    if (rec.RequestCut && step.HasBody) {
      misses.push_back({base::Format("%s %s has a body over 1 MB, which cannot be compared; "
                                     "check it without 'with'",
                                     rec.Method, rec.Path),
                        kFar});
      continue;
    }
    auto [problem, bound] = diff(rec.RequestHeaders, rec.RequestBody, "request", known, step, Mask);
    if (!problem.empty()) {
      misses.push_back({problem, distance(rec.RequestHeaders, rec.RequestBody, known, step)});
      continue;
    }
    f.add(bound, decoded(rec.RequestBody), step, Mask);
  }
  f.why = base::Format("[%s] did not call [%s] with %s %s; ", step.Service, step.Target,
                       step.Method, step.Path) +
          (misses.empty() ? seen(list) : closest(misses, 3));
  return f;
}

base::Result<found> Runner::checkResponse(const agentapi::HTTPResult* trigger, const Vars& known,
                                          const Step& step) const {
  found f;
  if (trigger == nullptr) {
    f.why = "the trigger was not an HTTP call";
    return f;
  }
  if (trigger->Status != step.Status) {
    f.why = base::Format("[%s] responded %d, expected %d: %s", step.Service, trigger->Status,
                         step.Status, cut(trigger->Body, kQuoted));
    return f;
  }
  return response(trigger->Headers, trigger->Body, known, step);
}

found Runner::response(const Headers& headers, const std::string& body, const Vars& known,
                       const Step& step) const {
  found f;
  auto [problem, bound] = diff(headers, body, "response", known, step, Mask);
  if (!problem.empty()) {
    f.why = problem;
  } else {
    f.add(bound, decoded(body), step, Mask);
  }
  return f;
}

base::Result<std::vector<agentapi::Message>> Runner::messages(const base::Context& ctx,
                                                              const Step& step) const {
  if (step.Broker == "kafka") return Agent->Messages(ctx, step.Topic);
  ASSIGN_OR_RETURN(std::vector<agentapi::Message> all, Agent->Sent(ctx, step.Broker));
  std::vector<agentapi::Message> out;
  for (agentapi::Message& m : all) {
    if (model::Matches(step.Topic, m.Topic)) out.push_back(std::move(m));
  }
  return out;
}

base::Result<found> Runner::checkMessage(const base::Context& ctx, const Vars& known,
                                         const Step& step) const {
  ASSIGN_OR_RETURN(std::vector<agentapi::Message> list, messages(ctx, step));
  found f;
  std::vector<miss> misses;
  for (const agentapi::Message& m : list) {
    if (m.Mocked || m.From == kAgent) continue;
    if (!m.From.empty() && m.From != step.Service) {
      misses.push_back({base::Format("a message came from [%s], not [%s]", m.From, step.Service),
                        distance(m.Headers, m.Value, known, step) + 1});
      continue;
    }
    if (!m.Error.empty() && step.HasBody) {
      misses.push_back({"a message that cannot be read: " + m.Error, kFar});
      continue;
    }
    auto [problem, bound] = diff(m.Headers, m.Value, "message", known, step, Mask);
    if (!problem.empty()) {
      misses.push_back({problem, distance(m.Headers, m.Value, known, step)});
      continue;
    }
    f.add(bound, decoded(m.Value), step, Mask);
  }
  f.why = base::Format("no matching message on (%s)", step.Topic);
  if (!misses.empty()) {
    f.why = base::Format("%s; %d message(s) seen, %s", f.why, misses.size(), closest(misses, 1));
  } else {
    f.why += "; nothing was published after the trigger";
  }
  return f;
}

base::Result<found> Runner::checkObject(const base::Context& ctx, const Vars& known,
                                        const Step& step) const {
  ASSIGN_OR_RETURN(std::vector<agentapi::Object> list, Agent->Objects(ctx, step.Bucket, step.Key));
  found f;
  std::vector<miss> misses;
  for (const agentapi::Object& o : list) {
    if (o.Mine) continue;
    Headers headers = o.Headers.value_or(Headers{});
    if (!o.Error.empty() && step.HasBody) {
      misses.push_back({o.Key + " cannot be compared: " + o.Error, kFar});
      continue;
    }
    auto [problem, bound] = objectDiff(headers, o.Body, known, step, Mask);
    if (!problem.empty()) {
      misses.push_back({o.Key + " " + problem, distance(headers, o.Body, known, step)});
      continue;
    }
    f.add(bound, decoded(o.Body), step, Mask);
  }
  f.why = base::Format("no matching object on (%s/%s)", step.Bucket, step.Key);
  if (!misses.empty()) {
    f.why = base::Format("%s; %d object(s) seen, %s", f.why, misses.size(), closest(misses, 1));
  } else {
    f.why += "; nothing was written there after the trigger";
  }
  return f;
}

found Runner::rowsDiff(const json::Value& rows, const std::string& noun, const Vars& known,
                       const Step& step) const {
  found f;
  json::Value list = rows.is_array() ? rows : json::Value(json::Array{});
  std::string got = cut(json::Write(list), kQuoted);
  if (step.HasBody && step.Body) {
    const json::Value& want = inner(*step.Body);
    if (!want.is_object()) {
      jsonmatch::MatchResult m = jsonmatch::MatchVars(*step.Body, list, &known);
      if (!m.ok()) {
        f.why = base::Format("%ss differ: %s (got %s)", noun, base::Join(m.problems, "; "), got);
      } else {
        f.add(m.bound, list, step, Mask);
      }
      return f;
    }
    for (const json::Value& row : list.as_array()) {
      jsonmatch::MatchResult m = jsonmatch::MatchVars(*step.Body, row, &known);
      if (m.ok()) {
        f.add(m.bound, row, step, Mask);
        return f;
      }
    }
    f.why = "no " + noun + " matches; got " + got;
    return f;
  }
  if (!list.as_array().empty()) {
    f.add({}, list, step, Mask);
  } else {
    f.why = "the query returned no " + noun + "s";
  }
  return f;
}

base::Result<found> Runner::checkRows(const base::Context& ctx, const Vars& known,
                                      const Step& step) const {
  ASSIGN_OR_RETURN(std::string url, databaseURL(step.Service, step.Language));
  ASSIGN_OR_RETURN(agentapi::SQLResult result,
                   Agent->SQL(ctx, {.URL = url, .SQL = step.SQL, .Query = true, .Script = false}));
  json::Array rows;
  for (const json::Object& row : result.Rows) rows.push_back(json::Value(row));
  return rowsDiff(plain(json::Value(std::move(rows))), "row", known, step);
}

base::Result<found> Runner::checkDocuments(const base::Context& ctx, const Vars& known,
                                           const Step& step) const {
  ASSIGN_OR_RETURN(std::string url, databaseURL(step.Service, "MONGO"));
  std::string filter = jsonmatch::FillText(step.Document, filterValues(known));
  ASSIGN_OR_RETURN(
      agentapi::MongoResult result,
      Agent->Mongo(ctx, {.URL = url, .Collection = step.Collection, .Document = filter}));
  json::Array docs;
  if (result.Documents) docs = *result.Documents;
  return rowsDiff(plain(json::Value(std::move(docs))), "document", known, step);
}

}  // namespace morlisk::runner
