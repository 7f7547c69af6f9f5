/*
 * Turns the events of a run into the points that the contract side builds, reusing operation and
 * published so that names agree. An HTTP event counts for the service called, a message for its
 * sender and its consumers. A set removes repeats across cases.
 */
#include "coverage/observed.h"

namespace morlisk::coverage {

std::vector<Point> Observed(const model::LoadedWorkspace& ws, const runner::Result& result) {
  std::set<Point> points;
  for (const runner::Case& c : result.Cases) {
    auto flow = result.Versions.find(c.Flow);
    auto real = [&](const std::string& svc) {
      return flow != result.Versions.end() && flow->second.count(svc) > 0 &&
             ws.Services.count(svc) > 0;
    };
    for (const runner::Event& e : c.Events) {
      if (e.Stubbed) continue;
      if (e.Kind == "http") {
        if (!real(e.To) || e.Status <= 0) continue;
        const model::LoadedService& svc = *ws.Services.at(e.To);
        // Without a document there is no operation to cover, so the call is skipped and does not
        // become an unknown point.
        if (svc.Manifest->OpenAPIPath().empty()) continue;
        Named n = operation(svc, e.Method, e.Path, e.Status);
        points.insert(Point{e.To, "http", n.name, n.status});
        continue;
      }
      if (e.Topic.empty()) continue;
      if (real(e.From)) {
        for (const Point& p : published(*ws.Services.at(e.From), e.Kind, e.Topic)) {
          points.insert(p);
        }
      }
      if (flow == result.Versions.end()) continue;
      // The event names no reader, so each service of the flow that consumes exactly this address
      // is taken to have read it.
      for (const auto& [svc, version] : flow->second) {
        auto it = ws.Services.find(svc);
        if (it == ws.Services.end()) continue;
        for (const model::Consumption& k : it->second->Manifest->Consumes) {
          if (k.Address() == model::Address{e.Kind, e.Topic}) {
            points.insert(Point{svc, "consumes", e.Kind + " " + e.Topic, ""});
            break;
          }
        }
      }
    }
  }
  return sorted(points);
}

}  // namespace morlisk::coverage
