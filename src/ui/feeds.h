// Which RabbitMQ addresses that the workspace's services publish to can end up in a queue that
// a service consumes: the bindings of the services' definitions files followed over direct,
// topic, fanout and headers exchanges, without any broker. The answer is a conservative
// can-reach: "*" in the workspace's own addresses stands for any text.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentapi/records.h"
#include "model/workspace.h"

namespace morlisk::ui {

// A pattern: code points, with the two wildcards below standing for runs of characters.
using pattern = std::vector<int32_t>;
// Any run of characters, dots included, the empty run too.
inline constexpr int32_t kAnyText = -1;
// Any run of characters without ".", the empty run too.
inline constexpr int32_t kWord = -2;

// Text as a pattern: each "*" when `star` is set an any-text wildcard, every other character
// itself.
pattern patternOf(std::string_view text, bool star);

struct routes {
  // Exchange name to type: the broker's predefined exchanges, then the definitions files'.
  std::map<std::string, std::string> types;
  // Source exchange to its bindings, in file order.
  std::map<std::string, std::vector<agentapi::RabbitBinding>> bindings;
  // Every distinct published "exchange/routing key", in the order first seen.
  std::vector<std::string> published;

  // The published addresses that can feed the consumption ("rabbitmq" addresses).
  std::vector<model::Address> feeds(const model::Consumption& c) const;
  bool reaches(const std::string& exchange, const std::string& key, const std::string& queue,
               std::set<std::string>& visited) const;
};

routes routesOf(const model::LoadedWorkspace& ws);
bool bindingTakes(const std::string& type, const std::string& binding_key,
                  const std::string& routing_key);
// The patterns of a topic binding key: "#" is no word or any text, "*" one word.
std::vector<pattern> topicPatterns(const std::string& binding_key);
// Whether some text matches both patterns.
bool overlap(const pattern& a, const pattern& b);

}  // namespace morlisk::ui
