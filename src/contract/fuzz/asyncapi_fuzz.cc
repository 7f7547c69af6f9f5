// Fuzz target of the AsyncAPI reader: any document (and the files it refers to) loads or fails
// with a message, and every payload schema it gives can be checked, never a crash or a hang.
#include <cstdint>
#include <cstdlib>

#include "contract/asyncapi.h"
#include "contract/check.h"
#include "contract/fuzz/fuzz_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morlisk::contract;
  auto doc = LoadAsyncAPI(fuzz::Input(data, size, "asyncapi.yaml"));
  if (!fuzz::Holds(doc)) return 0;
  for (const auto& [channel, payloads] : (*doc)->Payloads) {
    for (const Schema* schema : payloads) {
      (void)Validate(schema, morlisk::json::Value("x"), kFull);
      (void)Validate(schema, morlisk::json::Value::EmptyObject(), kPartial);
    }
  }
  return 0;
}
