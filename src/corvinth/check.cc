/*
 * Walks the steps of one scenario file in order, hands each to the check of its kind, and returns
 * the diagnostics these leave in diags_, sorted and merged. Contracts are loaded on demand through
 * once(), which keeps results and failures for the checker's lifetime, while compiled protobuf
 * messages are shared by the whole process behind a lock. A failed lookup does not stop the walk.
 * A checker is good for one run, because run() moves diags_ out.
 */
#include "corvinth/check.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "contract/avro.h"
#include "contract/check.h"
#include "contract/proto.h"
#include "contract/source.h"
#include "corvinth/check_state.h"
#include "corvinth/parser.h"
#include "jsonmatch/vars.h"

namespace morlisk::corvinth {
namespace {

// Compiled protobuf messages, process-wide, each kept with the file list it was compiled from:
// the contract cache hands out the same list while the files are unchanged.
struct compiledMessage {
  // Holding the list keeps its address from being reused, so an equal pointer in compiledProto()
  // means the same list.
  std::shared_ptr<const std::vector<contract::ProtoFile>> files;
  contract::SchemaPtr schema;
};

std::mutex& compiledLock() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, compiledMessage>& compiled() {
  static std::map<std::string, compiledMessage> entries;
  return entries;
}

using protoFiles = std::shared_ptr<const std::vector<contract::ProtoFile>>;

// Looks up and stores under two separate locks, so LoadProto() runs unlocked and a slow compile
// does not hold up other threads. Two threads may therefore compile the same message at once; the
// later one replaces the entry, and each returns its own schema. A failed compile returns early
// and stores nothing.
base::Result<contract::SchemaPtr> compiledProto(const contract::Source& source,
                                                const protoFiles& files,
                                                const std::string& message) {
  std::string key = source.svc->Dir + "\n" + source.ref + "\n" + message;
  {
    std::lock_guard<std::mutex> hold(compiledLock());
    auto it = compiled().find(key);
    if (it != compiled().end() && it->second.files == files) return it->second.schema;
  }
  ASSIGN_OR_RETURN(contract::SchemaPtr schema, contract::LoadProto(source, message));
  std::lock_guard<std::mutex> hold(compiledLock());
  compiled().insert_or_assign(key, compiledMessage{files, schema});
  return schema;
}

// The key of a contract of a service in a file's lookups. It holds the service's name as well
// as its folder: a failure names the service, and the workspace's own topics share their folder
// with a service that stands at the workspace's root.
std::string contractKey(const char* kind, const model::LoadedService& svc, const std::string& ref) {
  return std::string(kind) + "\n" + svc.Name + "\n" + svc.Dir + "\n" + ref;
}

}  // namespace

// The order of the tests matters: a check whose body also holds variables gets kPartial, since the
// first test wins. kFull is left for steps that are no check, have no From and hold no variables.
int mode(const Step& s) {
  if (s.Role == RoleCheck || !s.From.empty()) return contract::kPartial;
  if (s.Body && !jsonmatch::Names(*s.Body).empty()) return contract::kWithVariables;
  return contract::kFull;
}

bool hasErrors(const std::vector<Diagnostic>& diags) {
  return std::any_of(diags.begin(), diags.end(), [](const Diagnostic& d) { return !d.Warning; });
}

std::vector<std::string> problems(const contract::Schema* schema, const json::Value& body,
                                  int mode) {
  return contract::Validate(schema, jsonmatch::Blank(body), mode);
}

// Without a workspace file, root_ is the folder of the scenario file: for a/b/t.corvinth it is
// a/b.
checker::checker(const model::LoadedWorkspace& ws, const File& file)
    : ws_(ws), file_(file), root_(ws.File.empty() ? base::DirName(file.Path) : ws.Root()) {}

void checker::record(int line, bool warning, std::string msg) {
  diags_.push_back(Diagnostic{
      .File = file_.Path, .Line = line, .Warning = warning, .Msg = std::move(msg), .row = row_});
}

std::vector<Diagnostic> checker::run() {
  for (const Step& s : file_.BeforeFlow) step(nullptr, s);
  for (const Step& s : file_.BeforeScenario) step(nullptr, s);
  for (const ScenarioPtr& sc : file_.Scenarios) {
    row_ = sc->Row;
    for (const Stage& st : sc->Stages) {
      for (const Step& s : st.Setup) step(nullptr, s);
      if (st.When) step(nullptr, *st.When);
      // Only the Then steps are given the stage's When, or null if it has none; httpResponds()
      // needs it to know which call was answered.
      const Step* when = st.When ? &*st.When : nullptr;
      for (const Step& s : st.Thens) step(when, s);
    }
  }
  return std::move(diags_);
}

// An error from external() does not end the check: the one for the step's kind still runs and may
// add its own. A kind without a case gets only external().
void checker::step(const Step* when, const Step& s) {
  external(s);
  switch (s.Kind) {
    case KindHTTPRequest:
      return httpRequest(s);
    case KindHTTPResponds:
      return httpResponds(s, when);
    case KindMessageIn:
      return messageInput(s);
    case KindMessageOut:
      return messageOutput(s);
    case KindHTTPMock:
      return httpMock(s);
    case KindSQLExec:
    case KindSQLQuery:
      return sql(s);
    case KindMongoExec:
    case KindMongoQuery:
      return mongo(s);
    case KindS3Write:
    case KindS3Check:
      return s3(s);
    case KindKafkaMock:
      return kafkaMock(s);
    case KindHTTPPoll:
      return httpPoll(s);
    case KindRedisExec:
    case KindRedisKey:
      return redis(s);
    case KindMetrics:
      return metrics(s);
    case KindFault:
      hasService(s);
      return;
    case KindRestart:
      return restart(s);
    default:
      return;
  }
}

// Returns null after recording the error, so a caller has to test the result but need not report
// it again.
const model::LoadedService* checker::service(int line, const std::string& name) {
  auto it = ws_.Services.find(name);
  if (it != ws_.Services.end()) return it->second.get();
  err(line, "service [%s] is not in the workspace catalog (known: %s)", name,
      base::Join(ws_.Names(), ", "));
  return nullptr;
}

bool checker::hasHTTP(int line, const model::LoadedService& svc) {
  if (svc.Manifest->Worker) {
    err(line, "[%s] is a worker (worker: true): it has no HTTP port", svc.Name);
    return false;
  }
  return true;
}

const model::LoadedService* checker::hasService(const Step& s) {
  const model::LoadedService* svc = service(s.Line, s.Service);
  if (svc == nullptr || !hasHTTP(s.Line, *svc)) return nullptr;
  return svc;
}

// An HTTP action is judged by the service it calls, other steps by Service. An unknown name passes
// here without a diagnostic, which is left to service().
void checker::external(const Step& s) {
  const std::string& name =
      s.Kind == KindHTTPRequest && s.Role == RoleAction ? s.Target : s.Service;
  auto it = ws_.Services.find(name);
  if (it == ws_.Services.end() || !it->second->Manifest->External()) return;
  if (s.Kind == KindHTTPMock || s.Kind == KindFault) return;
  err(s.Line,
      "[%s] is External: it does not run, so scenarios can only mock it and check the calls that "
      "it gets",
      name);
}

// Relies on check() only appending to diags_. With 3 diagnostics before and 2 added, it returns
// those 2 and cuts diags_ back to 3, so the caller decides whether they count.
std::vector<Diagnostic> checker::trial(const std::function<void()>& check) {
  size_t before = diags_.size();
  check();
  std::vector<Diagnostic> added(
      std::make_move_iterator(diags_.begin() + static_cast<std::ptrdiff_t>(before)),
      std::make_move_iterator(diags_.end()));
  diags_.resize(before);
  return added;
}

// Only an error counts as a breach: if the check gives just a warning, that one is dropped and
// this one takes its place.
void checker::breaks(int line, const std::function<void()>& check) {
  // Breaking the contract is what the step announces: its errors, and its warnings, go.
  if (!hasErrors(trial(check))) {
    warn(line, "it says 'invalid', but nothing in it breaks the contract");
  }
}

// The key must settle the type T as well, since the cast back from loaded_ is unchecked; the kind
// at the front of contractKey() does that. A failure is kept too, so later steps get the same
// error without another load.
template <class T, class F>
base::Result<T> checker::once(const std::string& key, const F& load) {
  if (auto it = failed_.find(key); it != failed_.end()) return it->second;
  if (auto it = loaded_.find(key); it != loaded_.end()) {
    return T(std::static_pointer_cast<const typename T::element_type>(it->second));
  }
  // load() may call once() again, as protoMessage() does, so no iterator is held across it.
  base::Result<T> got = load();
  if (got.ok()) {
    loaded_.emplace(key, *got);
  } else {
    failed_.insert_or_assign(key, got.error());
  }
  return got;
}

const std::vector<std::string>& checker::bucketOwners(const std::string& bucket) {
  auto it = owners_.find(bucket);
  if (it == owners_.end()) it = owners_.emplace(bucket, ws_.BucketOwners(bucket)).first;
  return it->second;
}

base::Result<std::shared_ptr<const contract::OpenAPI>> checker::openAPI(
    const model::LoadedService& svc, const std::string& ref) {
  return once<std::shared_ptr<const contract::OpenAPI>>(contractKey("openapi", svc, ref), [&] {
    return contract::LoadOpenAPI(contract::Of(svc, ref));
  });
}

base::Result<std::shared_ptr<const contract::AsyncAPI>> checker::asyncAPI(
    const model::LoadedService& svc, const std::string& ref) {
  return once<std::shared_ptr<const contract::AsyncAPI>>(contractKey("asyncapi", svc, ref), [&] {
    return contract::LoadAsyncAPI(contract::Of(svc, ref));
  });
}

base::Result<contract::SchemaPtr> checker::avro(const model::LoadedService& svc,
                                                const std::string& ref) {
  return once<contract::SchemaPtr>(contractKey("avro", svc, ref),
                                   [&] { return contract::LoadAvro(contract::Of(svc, ref)); });
}

// Two nested lookups, the outer per message and the inner per file. For two messages of one file
// the list is fetched once and the second call needs only its own schema; if the list fails, the
// error is kept under both keys.
base::Result<contract::SchemaPtr> checker::protoMessage(const model::LoadedService& svc,
                                                        const std::string& ref,
                                                        const std::string& message) {
  return once<contract::SchemaPtr>(
      contractKey("proto", svc, ref) + "\n" + message, [&]() -> base::Result<contract::SchemaPtr> {
        contract::Source source = contract::Of(svc, ref);
        // The messages of one file share its list of files.
        ASSIGN_OR_RETURN(protoFiles files,
                         once<protoFiles>(contractKey("protofiles", svc, ref),
                                          [&] { return contract::ProtoFiles(source); }));
        return compiledProto(source, files, message);
      });
}

std::vector<Diagnostic> Check(const model::LoadedWorkspace& ws, const File& file) {
  std::vector<Diagnostic> diags = checker(ws, file).run();
  std::stable_sort(diags.begin(), diags.end(),
                   [](const Diagnostic& a, const Diagnostic& b) { return a.Line < b.Line; });
  return distinct(std::move(diags));
}

}  // namespace morlisk::corvinth
