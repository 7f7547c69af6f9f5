// Fuzz target of the protobuf reader: any .proto file (and the files it imports) is gathered
// or refused with a message, and its first message becomes a schema or an error, never a
// crash or a hang.
#include <cstdint>
#include <cstdlib>

#include "contract/check.h"
#include "contract/fuzz/fuzz_service.h"
#include "contract/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morlisk::contract;
  Source source = fuzz::Input(data, size, "api.proto");
  fuzz::Holds(ProtoFiles(source));
  auto schema = LoadProto(source, "");
  if (fuzz::Holds(schema))
    (void)Validate(schema->get(), morlisk::json::Value::EmptyObject(), kFull);
  return 0;
}
