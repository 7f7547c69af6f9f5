// The seeded tables (those that held rows right after a fresh deploy, whose rows came with the
// deploy) and the clean-up of what other runs left before a flow's scenarios run.
#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "engine/job.h"
#include "infra/registry.h"
#include "json/value.h"
#include "model/errors.h"

namespace morlisk::engine {
namespace {

std::string encode(const std::map<std::string, Texts>& tables) {
  json::Object o;
  for (const auto& [db, names] : tables) {
    json::Array list;
    for (const auto& n : names) list.push_back(json::Value(n));
    o.emplace(db, json::Value(std::move(list)));
  }
  return json::Write(json::Value(std::move(o)));
}

base::Result<std::map<std::string, Texts>> decode(const std::string& path,
                                                  const std::string& text) {
  auto v = json::Parse(text);
  if (!v.ok()) return model::Errorf("%s: %s", path, v.error().Text());
  std::map<std::string, Texts> tables;
  if (!v->is_object()) return model::Errorf("%s: not an object of tables", path);
  for (const auto& [db, list] : v->as_object()) {
    if (!list.is_array()) return model::Errorf("%s: %s is not a list of tables", path, db);
    Texts names;
    for (const auto& n : list.as_array()) {
      if (!n.is_string()) return model::Errorf("%s: %s is not a list of tables", path, db);
      names.push_back(n.as_string());
    }
    tables[db] = std::move(names);
  }
  return tables;
}

}  // namespace

base::Result<agentapi::ResetRequest> job::resetFor() const {
  agentapi::ResetRequest request;
  for (const auto& [name, contents] : p.Infra) {
    ASSIGN_OR_RETURN(auto kind, infra::In(*lw, name));
    if (auto resetter = infra::As<infra::Resetter>(kind)) {
      TRY(resetter->Reset(flowFor(name), request));
    }
  }
  return request;
}

base::Result<std::map<std::string, Texts>> job::seeded(agentapi::AgentClient& client,
                                                       const Texts& databases) {
  if (databases.empty()) return std::map<std::string, Texts>{};
  ASSIGN_OR_RETURN(std::string folder, work());
  ASSIGN_OR_RETURN(auto tables, client.Seeded(databases));
  TRY(base::WriteFileAtomic(base::JoinPath(folder, kSeededFile), encode(tables), 0644));
  return tables;
}

base::Result<void> job::forgetSeeded() {
  ASSIGN_OR_RETURN(std::string folder, work());
  std::string path = base::JoinPath(folder, kSeededFile);
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    return model::Errorf("cannot remove %s: %s", path, base::ErrnoText(errno));
  return base::Ok();
}

base::Result<void> job::afterUp(const base::Context& ctx) {
  auto request = resetFor();
  if (!fresh || !request.ok() || request->Databases.empty()) {
    if (!request.ok()) return request.error();
    return base::Ok();
  }
  ASSIGN_OR_RETURN(connection c, agent(ctx));
  auto tables = seeded(*c.client, request->Databases);
  c.stop();
  if (!tables.ok()) return tables.error();
  return base::Ok();
}

base::Result<void> job::clean(agentapi::AgentClient& client, runner::Runner& r, bool keep_data) {
  r.ResetFlow = r.Reset;
  if (fresh) {
    ASSIGN_OR_RETURN(r.ResetFlow.Keep, seeded(client, r.Reset.Databases));
    return base::Ok();
  }
  ASSIGN_OR_RETURN(std::string folder, work());
  std::string path = base::JoinPath(folder, kSeededFile);
  std::map<std::string, Texts> keep;
  if (auto text = base::ReadFile(path); text.ok()) {
    ASSIGN_OR_RETURN(keep, decode(path, *text));
  } else if (!r.Reset.Databases.empty() && !keep_data) {
    e->say(
        "the databases keep their data: it is not known which rows came with the deploy. Use "
        "--reset to empty them");
    // Nobody knows which rows came with the deploy: every table that holds rows now is kept,
    // as the line above says, and recorded for the runs after this one.
    if (!r.ResetAll) {
      ASSIGN_OR_RETURN(keep, seeded(client, r.Reset.Databases));
    }
  }
  r.ResetFlow.Keep = keep;
  if (keep_data || r.ResetAll) return base::Ok();
  e->say("cleaning what other runs left (--keep-data keeps it)");
  auto reset = client.Reset(r.ResetFlow);
  if (!reset.ok()) return reset.error();
  return base::Ok();
}

}  // namespace morlisk::engine
