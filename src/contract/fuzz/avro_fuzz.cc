// Fuzz target of the Avro reader: any schema file (and the files whose types it names) loads
// or fails with a message, its text with the named types written in is made or refused, and
// the schema can be checked, never a crash or a hang.
#include <cstdint>
#include <cstdlib>

#include "contract/avro.h"
#include "contract/check.h"
#include "contract/fuzz/fuzz_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morlisk::contract;
  Source source = fuzz::Input(data, size, "schema.avsc");
  fuzz::Holds(AvroText(source));
  auto schema = LoadAvro(source);
  if (fuzz::Holds(schema))
    (void)Validate(schema->get(), morlisk::json::Value::EmptyObject(), kFull);
  return 0;
}
