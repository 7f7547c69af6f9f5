/*
 * Works out contract coverage by comparing points, which are equal only when all four fields are.
 * Concrete calls and topics first go through operation, published and consumers, which swap in the
 * contract's own names where one matches. Of builds the contract points of a service, adds the
 * observed ones and sets each flag by looking the point up in the declared, observed and contract
 * sets. Nothing is kept between calls, so the OpenAPI document is requested again for each call
 * that is named.
 */
#include "coverage/coverage.h"

#include <memory>

#include "contract/openapi.h"

namespace morlisk::coverage {

namespace {

// The document that the service's manifest names, or none when it names none.
base::Result<std::shared_ptr<const contract::OpenAPI>> openapi(const model::LoadedService& svc) {
  // No document is a success that holds a null pointer, while a failed load is an error, so
  // callers must test both ok() and the pointer.
  std::string ref = svc.Manifest->OpenAPIPath();
  if (ref.empty()) return std::shared_ptr<const contract::OpenAPI>();
  return contract::LoadOpenAPI(contract::Of(svc, ref));
}

const model::LoadedService* find(const model::LoadedWorkspace& ws, const std::string& name) {
  auto it = ws.Services.find(name);
  return it == ws.Services.end() ? nullptr : it->second.get();
}

void add(std::set<Point>& into, const std::vector<Point>& points) {
  into.insert(points.begin(), points.end());
}

Point http(const model::LoadedService& svc, const std::string& method, const std::string& path,
           int status) {
  // The matched flag is dropped here: a step with a status the contract lacks still yields a
  // point, under its plain code.
  Named n = operation(svc, method, path, status);
  return Point{svc.Name, "http", n.name, n.status};
}

}  // namespace

Counts Service::Count() const {
  Counts c;
  for (const Item& i : Items) {
    // Unknown items are left out of all three numbers, so neither declared nor observed can exceed
    // known.
    if (i.Unknown) continue;
    ++c.known;
    if (i.Declared) ++c.declared;
    if (i.Observed) ++c.observed;
  }
  return c;
}

Named operation(const model::LoadedService& svc, const std::string& method,
                const std::string& path, int status) {
  // Without a '?' find returns npos and substr keeps the whole path; "/orders/7?x=1" becomes
  // "/orders/7".
  std::string cut = path.substr(0, path.find('?'));
  std::string code = std::to_string(status);
  Named fallback{method + " " + cut, code, false};
  auto doc = openapi(svc);
  // A document that fails to load is handled like a missing one, because Of is where the failure
  // gets reported.
  if (!doc.ok() || *doc == nullptr) return fallback;
  auto op = contract::FindOperation(**doc, method, cut);
  if (!op.ok()) return fallback;
  // From here on the template names the point even if no response key fits; the status then stays
  // the plain code and matched stays false.
  Named n{method + " " + op->Template, code, false};
  std::vector<std::string> keys = op->Statuses();
  auto has = [&](const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
  };
  // The most specific key wins: 418 tries "418", then "4XX", then "default".
  for (const std::string& candidate : {code, code.substr(0, 1) + "XX", std::string("default")}) {
    if (has(candidate)) {
      n.status = candidate;
      n.matched = true;
      break;
    }
  }
  return n;
}

std::vector<Point> published(const model::LoadedService& svc, const std::string& broker,
                             const std::string& name) {
  std::vector<Point> out;
  // The point carries the address from the manifest, not the one sent, so that it equals the
  // contract point Of builds: orders/order.paid becomes orders/order.*.
  for (const model::Event& e : svc.Manifest->Publishes(model::Address{broker, name})) {
    model::Address own = e.Address();
    out.push_back(Point{svc.Name, "publishes", own.Broker + " " + own.Name, ""});
  }
  if (out.empty()) out.push_back(Point{svc.Name, "publishes", broker + " " + name, ""});
  return out;
}

std::vector<Point> consumers(const model::LoadedWorkspace& ws, const std::string& broker,
                             const std::string& name) {
  std::vector<Point> out;
  for (const std::string& svc : ws.Names()) {
    for (const model::Consumption& c : ws.Services.at(svc)->Manifest->Consumes) {
      if (c.Address() == model::Address{broker, name}) {
        out.push_back(Point{svc, "consumes", broker + " " + name, ""});
        // One point per service is enough, even if its manifest lists the address twice.
        break;
      }
    }
  }
  return out;
}

std::set<Point> declared(const model::LoadedWorkspace& ws, const corvinth::Catalog& catalog) {
  std::set<Point> points;
  for (const std::string& flow : catalog.Names()) {
    for (const corvinth::FilePtr& file : catalog.Flows.at(flow)->Files) {
      for (const corvinth::ScenarioPtr& scenario : file->Scenarios) {
        for (const corvinth::Stage& stage : scenario->Stages) {
          std::vector<const corvinth::Step*> steps;
          for (const corvinth::Step& s : stage.Setup) steps.push_back(&s);
          for (const corvinth::Step& s : stage.Thens) steps.push_back(&s);
          for (const corvinth::Step* s : steps) {
            // A negated step expects something not to happen, so it covers no point.
            if (s->Negated) continue;
            const model::LoadedService* svc = find(ws, s->Service);
            switch (s->Kind) {
              case corvinth::KindHTTPPoll:
                if (svc) points.insert(http(*svc, s->Method, s->Path, s->Status));
                break;
              case corvinth::KindHTTPResponds:
                // The operation comes from the request that triggers the stage and only the status
                // from the step, so a response step without such a trigger declares nothing.
                if (svc && stage.When && stage.When->Kind == corvinth::KindHTTPRequest) {
                  points.insert(http(*svc, stage.When->Method, stage.When->Path, s->Status));
                }
                break;
              case corvinth::KindMessageIn:
                add(points, consumers(ws, s->Broker, s->Topic));
                break;
              case corvinth::KindMessageOut:
                // With an unknown publisher the consumers are not declared either, unlike for
                // KindMessageIn, which needs no service.
                if (svc) {
                  add(points, published(*svc, s->Broker, s->Topic));
                  add(points, consumers(ws, s->Broker, s->Topic));
                }
                break;
              default:
                break;
            }
          }
          // The trigger is not among the collected steps, so a message that starts the stage adds
          // its consumers here.
          if (stage.When && stage.When->Kind == corvinth::KindMessageIn) {
            add(points, consumers(ws, stage.When->Broker, stage.When->Topic));
          }
        }
      }
    }
  }
  return points;
}

std::vector<Point> sorted(const std::set<Point>& points) {
  return std::vector<Point>(points.begin(), points.end());
}

std::vector<Service> Of(const model::LoadedWorkspace& ws, const corvinth::Catalog& catalog,
                        const std::vector<Point>& observed) {
  std::set<Point> seen(observed.begin(), observed.end());
  std::set<Point> wanted = declared(ws, catalog);
  std::vector<Service> out;
  for (const std::string& name : ws.Names()) {
    const model::LoadedService& svc = *ws.Services.at(name);
    if (svc.Manifest->Kind == "External") continue;
    Service s;
    s.Name = name;
    std::set<Point> contract;
    auto doc = openapi(svc);
    // After a failed load the contract still receives the message points below; only the HTTP
    // points are absent.
    if (!doc.ok()) {
      s.Problem = doc.error().Text();
    } else if (*doc != nullptr) {
      for (const auto& [path, item] : (*doc)->Paths) {
        for (const auto& [method, op] : item.operations) {
          for (const auto& [key, response] : op.responses) {
            contract.insert(Point{name, "http", method + " " + path, key});
          }
        }
      }
    }
    for (const model::Event& e : svc.Manifest->Provides.Events) {
      model::Address a = e.Address();
      contract.insert(Point{name, "publishes", a.Broker + " " + a.Name, ""});
    }
    for (const model::Consumption& c : svc.Manifest->Consumes) {
      model::Address a = c.Address();
      contract.insert(Point{name, "consumes", a.Broker + " " + a.Name, ""});
    }
    std::set<Point> listed = contract;
    // With an unreadable document observed points are not added, since every HTTP one would show
    // up as unknown.
    if (s.Problem.empty()) {
      for (const Point& p : seen) {
        if (p.Service == name) listed.insert(p);
      }
    }
    // A point that only scenarios declare is not listed: it must be in the contract or observed.
    // The set's order makes Items sorted.
    for (const Point& p : listed) {
      Item i;
      // Copies only the Point part of the item; the flags are set next.
      static_cast<Point&>(i) = p;
      i.Declared = wanted.count(p) > 0;
      i.Observed = seen.count(p) > 0;
      i.Unknown = contract.count(p) == 0;
      s.Items.push_back(std::move(i));
    }
    if (!s.Items.empty() || !s.Problem.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace morlisk::coverage
