// Coverage of the services' contracts: which points of each contract (an HTTP operation with
// one declared response, a published or a consumed message) the scenarios declare, which ones
// recent runs observed while the service ran for real, and which observed ones the contract
// does not know. Computed on demand from what the caller passes; nothing is kept.
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agentapi/fields.h"
#include "corvinth/catalog.h"
#include "model/workspace.h"

namespace morlisk::coverage {

struct Point {
  std::string Service;
  // "http", "publishes" or "consumes".
  std::string Kind;
  // "GET /orders/{id}", or the broker, one space and the topic, exchange or queue.
  std::string Name;
  // The contract's response key that covers the status ("200", "4XX", "default"); empty for
  // messages.
  std::string Status;

  bool operator==(const Point&) const = default;
  // Byte order of Service, then Kind, Name and Status.
  bool operator<(const Point& o) const {
    return std::tie(Service, Kind, Name, Status) < std::tie(o.Service, o.Kind, o.Name, o.Status);
  }
};

struct Item : Point {
  bool Declared = false;
  bool Observed = false;
  // Not in the service's contract.
  bool Unknown = false;
};

struct Counts {
  int known = 0;
  int declared = 0;
  int observed = 0;
};

struct Service {
  std::string Name;
  std::vector<Item> Items;
  // Why the service's OpenAPI document could not be loaded.
  std::string Problem;

  // Over the items that are in the contract.
  Counts Count() const;
};

// The coverage of every service that is not External, in the order of Names, each kept when it
// has an item or a problem. Never fails: a contract that cannot be read is the service's Problem.
std::vector<Service> Of(const model::LoadedWorkspace& ws, const corvinth::Catalog& catalog,
                        const std::vector<Point>& observed);

// The points that the scenario steps declare.
std::set<Point> declared(const model::LoadedWorkspace& ws, const corvinth::Catalog& catalog);

struct Named {
  std::string name;
  std::string status;
  bool matched = false;
};
// The name and status of an HTTP point of a call: the operation's template and the response
// key that covers the code, falling back to the concrete path and the code.
Named operation(const model::LoadedService& svc, const std::string& method,
                const std::string& path, int status);

// The "publishes" points of a message the service sent to broker and name: the declared events
// it matches (a RabbitMQ routing key counts as the pattern it matches), else the address itself.
std::vector<Point> published(const model::LoadedService& svc, const std::string& broker,
                             const std::string& name);

// Every service whose consumptions name exactly this broker and name.
std::vector<Point> consumers(const model::LoadedWorkspace& ws, const std::string& broker,
                             const std::string& name);

std::vector<Point> sorted(const std::set<Point>& points);

}  // namespace morlisk::coverage

namespace morlisk::agentapi {

template <>
struct Fields<coverage::Point> {
  static constexpr auto kList = std::make_tuple(
      F("service", &coverage::Point::Service), F("kind", &coverage::Point::Kind),
      F("name", &coverage::Point::Name), F("status", &coverage::Point::Status, Omit::kEmpty));
};

template <>
struct Fields<coverage::Item> {
  static constexpr auto kList = std::make_tuple(
      F("service", &coverage::Item::Service), F("kind", &coverage::Item::Kind),
      F("name", &coverage::Item::Name), F("status", &coverage::Item::Status, Omit::kEmpty),
      F("declared", &coverage::Item::Declared), F("observed", &coverage::Item::Observed),
      F("unknown", &coverage::Item::Unknown, Omit::kEmpty));
};

template <>
struct Fields<coverage::Service> {
  static constexpr auto kList = std::make_tuple(
      F("name", &coverage::Service::Name), F("items", &coverage::Service::Items),
      F("problem", &coverage::Service::Problem, Omit::kEmpty));
};

}  // namespace morlisk::agentapi
