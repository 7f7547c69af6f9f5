// Fuzz target of the OpenAPI reader: any document (and the files it refers to) loads or fails
// with a message, its one-file text is written or refused, and every operation and component
// schema it gives can be looked up and checked, never a crash or a hang.
#include <cstdint>
#include <cstdlib>

#include "contract/check.h"
#include "contract/fuzz/fuzz_service.h"
#include "contract/openapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morlisk::contract;
  Source source = fuzz::Input(data, size, "openapi.yaml");
  auto doc = LoadOpenAPI(source);
  fuzz::Holds(OpenAPIText(source));
  if (!fuzz::Holds(doc)) return 0;
  for (const std::string& op : Operations(**doc)) {
    size_t space = op.find(' ');
    if (space == std::string::npos) continue;
    fuzz::Holds(FindOperation(**doc, op.substr(0, space), op.substr(space + 1)));
  }
  const morlisk::json::Value samples[] = {morlisk::json::Value(), morlisk::json::Value("x"),
                                          morlisk::json::Value::EmptyObject()};
  for (const auto& [name, schema] : (*doc)->Schemas) {
    for (const auto& v : samples) (void)Validate(schema, v, kFull);
  }
  return 0;
}
