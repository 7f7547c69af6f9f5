// The state of one check of a scenario file, shared by the checks of the HTTP, message and
// data store steps.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "contract/asyncapi.h"
#include "contract/check.h"
#include "contract/openapi.h"
#include "contract/schema.h"
#include "corvinth/file.h"
#include "json/value.h"
#include "model/workspace.h"

namespace morlisk::corvinth {

// An OpenAPI operation with the document that holds it.
struct foundOperation {
  std::shared_ptr<const contract::OpenAPI> doc;
  contract::Operation op;
};

// The name of the protobuf message that governs a body; empty when the contract says nothing.
using picker = std::function<std::string(const model::ProtoEndpoint&)>;

class checker {
 public:
  checker(const model::LoadedWorkspace& ws, const File& file);

  // Walks the file's steps; the diagnostics in the order found.
  std::vector<Diagnostic> run();

  template <class... A>
  void err(int line, std::string_view format, const A&... args) {
    record(line, false, base::Format(format, args...));
  }
  template <class... A>
  void warn(int line, std::string_view format, const A&... args) {
    record(line, true, base::Format(format, args...));
  }

  const model::LoadedService* service(int line, const std::string& name);
  bool hasHTTP(int line, const model::LoadedService& svc);
  const model::LoadedService* hasService(const Step& s);
  void external(const Step& s);
  void breaks(int line, const std::function<void()>& check);
  // Runs `check` and takes back what it recorded, in the order recorded.
  std::vector<Diagnostic> trial(const std::function<void()>& check);
  void step(const Step* when, const Step& s);

  // HTTP steps.
  void httpRequest(const Step& s);
  void httpResponds(const Step& s, const Step* when);
  void httpPoll(const Step& s);
  void httpMock(const Step& s);
  void request(const model::LoadedService& target, const Step& s);
  bool proto(const model::LoadedService& svc, const std::string& method, const std::string& path,
             const picker& pick, int mode, const Step& s);
  std::optional<foundOperation> operation(int line, const model::LoadedService& svc,
                                          const std::string& method, const std::string& path);
  // The body of a checked answer of `service` against the declared answer, partially.
  void responseBody(const Step& s, const std::string& service, const std::string& method,
                    const foundOperation& found, const contract::Schema* schema);

  // Message steps.
  void messageInput(const Step& s);
  void messageOutput(const Step& s);
  void kafkaMock(const Step& s);
  std::vector<std::string> alsoPublish(const Step& s);
  void message(int line, const std::string& broker, const std::string& name,
               const json::Value& body, int mode);
  void validateAny(int line, const std::string& name, const json::Value& body,
                   const model::LoadedService& svc, int mode,
                   const std::vector<model::Event>& events);
  void validateMessage(int line, const std::string& name, const json::Value& body,
                       const model::LoadedService& svc, int mode, const model::Event& e);

  // Data store, metric and restart steps.
  void sql(const Step& s);
  void mongo(const Step& s);
  void database(const std::string& language, std::string_view noun, const Step& s);
  void s3(const Step& s);
  void redis(const Step& s);
  void metrics(const Step& s);
  void restart(const Step& s);

  // The contracts of the services. Each is looked up once for this file, and a load that
  // failed is not tried again for it; a protobuf message is compiled once while its files stay
  // unchanged.
  base::Result<std::shared_ptr<const contract::OpenAPI>> openAPI(const model::LoadedService& svc,
                                                                 const std::string& ref);
  base::Result<std::shared_ptr<const contract::AsyncAPI>> asyncAPI(const model::LoadedService& svc,
                                                                   const std::string& ref);
  base::Result<contract::SchemaPtr> avro(const model::LoadedService& svc, const std::string& ref);
  base::Result<contract::SchemaPtr> protoMessage(const model::LoadedService& svc,
                                                 const std::string& ref,
                                                 const std::string& message);

 private:
  void record(int line, bool warning, std::string msg);
  // Runs `load` unless the same key was looked up before in this file: then its contract, or
  // its failure, is given again.
  template <class T, class F>
  base::Result<T> once(const std::string& key, const F& load);
  // The services that declare a bucket in requires.infra.s3.buckets.
  const std::vector<std::string>& bucketOwners(const std::string& bucket);

  const model::LoadedWorkspace& ws_;
  const File& file_;
  std::vector<Diagnostic> diags_;
  int row_ = 0;
  // The services the file involves, computed on the first Kafka publication check.
  std::vector<std::string> participants_;
  std::map<std::string, base::Error> failed_;
  std::map<std::string, std::shared_ptr<const void>> loaded_;
  std::map<std::string, std::vector<std::string>> owners_;
  // The folder that the data files of object writes must lie in.
  std::string root_;
};

// The payload-check mode of a step's body: partial for checks and captured values with
// changes, with variables when the body holds any, else full.
int mode(const Step& s);
bool hasErrors(const std::vector<Diagnostic>& diags);
// The problems of a body against a schema, variables and exact blocks blanked first.
std::vector<std::string> problems(const contract::Schema* schema, const json::Value& body,
                                  int mode);

}  // namespace morlisk::corvinth
