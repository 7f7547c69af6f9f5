// Fuzz target of the strict YAML layer: any text is read as YAML, turned into a JSON value,
// written back, and decoded strictly as a workspace file and as a service manifest, each
// giving a value or an error with a message, never a crash or a hang.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/records.h"
#include "yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morlisk;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto all = yaml::ParseAll(text);
  if (!all.ok() && all.error().Text().empty()) std::abort();
  auto doc = yaml::Parse(text);
  if (doc.ok()) {
    auto value = yaml::ToJson(*doc);
    if (value.ok()) {
      // What the writer makes, the reader reads back.
      auto again = yaml::Parse(yaml::Write(*value));
      if (!again.ok()) std::abort();
    } else if (value.error().Text().empty()) {
      std::abort();
    }
  } else if (doc.error().Text().empty()) {
    std::abort();
  }
  auto ws = model::DecodeWorkspace(text);
  if (!ws.ok() && ws.error().Text().empty()) std::abort();
  auto svc = model::DecodeService(text);
  if (!svc.ok() && svc.error().Text().empty()) std::abort();
  return 0;
}
