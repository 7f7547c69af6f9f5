// Reading the corpus' largest OpenAPI document with each YAML library that could sit under the
// strict reader: yaml-cpp (a node tree), libyaml (events; what the strict reader is built on)
// and libfyaml (a node tree, and events); then the strict reader itself (yaml::Parse, and
// yaml::Parse with yaml::ToJson), for the cost of the layer on top.
#include <benchmark/benchmark.h>
#include <libfyaml.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <string>

#include "base/files.h"
#include "yaml/yaml.h"

namespace {

// Read from disk on the first call and kept, so all the benchmarks parse the same bytes in memory.
const std::string& Document() {
  static const std::string text =
      *morlisk::base::ReadFile(std::string(MORLISK_CORPUS) + "/openapi/openai/openapi.yaml");
  return text;
}

// The node tree is a temporary, so each iteration pays for building it and for freeing it.
void BM_YamlCpp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(YAML::Load(Document()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Document().size()));
}
BENCHMARK(BM_YamlCpp)->Unit(benchmark::kMillisecond);

// Takes one event at a time and drops it, with no tree built. This is the floor for the strict
// reader, and BM_StrictParse minus this time is the cost of its layer.
void BM_LibYamlEvents(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    // libyaml keeps a pointer to the text and does not copy it, so `doc` must outlive the parser.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(doc.data()),
                                 doc.size());
    yaml_event_t event;
    bool done = false;
    while (!done) {
      if (!yaml_parser_parse(&parser, &event)) {
        state.SkipWithError("libyaml refused the document");
        // Leaves only the inner loop, so the parser is still deleted below.
        break;
      }
      // The type is read before the delete, which clears the event.
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_LibYamlEvents)->Unit(benchmark::kMillisecond);

void BM_LibFyamlTree(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    // No configuration is passed, so libfyaml uses its defaults.
    fy_document* d = fy_document_build_from_string(nullptr, doc.data(), doc.size());
    if (d == nullptr) state.SkipWithError("libfyaml refused the document");
    fy_document_destroy(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_LibFyamlTree)->Unit(benchmark::kMillisecond);

void BM_LibFyamlEvents(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    fy_parse_cfg cfg{};
    fy_parser* p = fy_parser_create(&cfg);
    fy_parser_set_string(p, doc.data(), doc.size());
    while (fy_event* e = fy_parser_parse(p)) fy_parser_event_free(p, e);
    // The parser returns null both at the end of the stream and on an error, so only this question
    // tells a refused document from a finished one.
    if (fy_parser_get_stream_error(p)) state.SkipWithError("libfyaml refused the document");
    fy_parser_destroy(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_LibFyamlEvents)->Unit(benchmark::kMillisecond);

void BM_StrictParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(morlisk::yaml::Parse(Document()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Document().size()));
}
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);

// The difference from BM_StrictParse is the cost of ToJson alone.
void BM_StrictParseToJson(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = morlisk::yaml::Parse(Document());
    benchmark::DoNotOptimize(morlisk::yaml::ToJson(*doc));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Document().size()));
}
BENCHMARK(BM_StrictParseToJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
