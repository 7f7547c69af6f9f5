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
  static fuzz::Service* service = new fuzz::Service();
  Source source =
      service->Write(std::string_view(reinterpret_cast<const char*>(data), size), "api.proto");
  auto files = ProtoFiles(source);
  if (!files.ok() && files.error().Text().empty()) std::abort();
  auto schema = LoadProto(source, "");
  if (!schema.ok()) {
    if (schema.error().Text().empty()) std::abort();
    return 0;
  }
  (void)Validate(schema->get(), morlisk::json::Value::EmptyObject(), kFull);
  return 0;
}
