/*
 * Works out which published RabbitMQ events may reach a consumer's queue. routesOf collects
 * published addresses, exchange types and bindings from the workspace's services; routes::feeds
 * then follows the bindings from each address's exchange and keeps the addresses that arrive. Keys
 * may hold wildcards on either side, so they are turned into patterns, and overlap tells whether
 * some text fits both. A match therefore means that an event can arrive, not that it will.
 */
#include "ui/feeds.h"

#include <algorithm>

#include "agentapi/protocol.h"
#include "base/files.h"
#include "base/text.h"

namespace morlisk::ui {

pattern patternOf(std::string_view text, bool star) {
  pattern p;
  while (!text.empty()) {
    size_t len = 0;
    uint32_t r = base::DecodeRune(text, &len);
    // A step of at least one byte keeps the loop moving when the decoder reports no length.
    if (len == 0) len = 1;
    p.push_back(star && r == '*' ? kAnyText : static_cast<int32_t>(r));
    text.remove_prefix(len);
  }
  return p;
}

routes routesOf(const model::LoadedWorkspace& ws) {
  routes r;
  // RabbitMQ declares these exchanges itself, so bindings may name them without any definitions
  // file listing them.
  r.types = {{"amq.direct", "direct"},
             {"amq.topic", "topic"},
             {"amq.fanout", "fanout"},
             {"amq.headers", "headers"},
             {"amq.match", "headers"}};
  for (const std::string& name : ws.Names()) {
    const model::LoadedService& s = *ws.Services.at(name);
    if (s.Manifest == nullptr) continue;
    for (const model::Event& e : s.Manifest->Provides.Events) {
      // An address has the form "exchange/key", and feeds() splits at the slash without checking
      // for it again.
      if (e.RabbitMQ.find('/') == std::string::npos) continue;
      if (std::find(r.published.begin(), r.published.end(), e.RabbitMQ) == r.published.end()) {
        r.published.push_back(e.RabbitMQ);
      }
    }
    auto it = s.Manifest->Requires.Infra.find("rabbitmq");
    if (it == s.Manifest->Requires.Infra.end() || it->second.Definitions.empty()) continue;
    // A file that cannot be read or parsed is reported by the validation, not here.
    base::Result<std::string> text = base::ReadRegularFile(s.Resolve(it->second.Definitions));
    if (!text.ok()) continue;
    base::Result<agentapi::Definitions> defs = agentapi::ParseDefinitions(*text);
    if (!defs.ok()) continue;
    if (defs->Exchanges) {
      // All services share one table: a later definition of an exchange replaces its type, while
      // bindings add up.
      for (const agentapi::RabbitExchange& x : *defs->Exchanges) r.types[x.Name] = x.Type;
    }
    if (defs->Bindings) {
      for (const agentapi::RabbitBinding& b : *defs->Bindings) r.bindings[b.Source].push_back(b);
    }
  }
  return r;
}

std::vector<model::Address> routes::feeds(const model::Consumption& c) const {
  std::vector<model::Address> out;
  if (c.RabbitMQ.empty()) return out;
  bool from_seen = false;
  for (const std::string& address : published) {
    // Splits at the first slash: "shop/order.created" gives exchange "shop" and key
    // "order.created".
    size_t slash = address.find('/');
    std::string exchange = address.substr(0, slash);
    std::string key = address.substr(slash + 1);
    bool feeds = false;
    if (!c.From.empty() && overlap(patternOf(address, true), patternOf(c.From, true))) {
      feeds = true;
      from_seen = true;
    }
    if (!feeds) {
      std::set<std::string> visited;
      feeds = reaches(exchange, key, c.RabbitMQ, visited);
    }
    if (feeds) out.push_back({"rabbitmq", address});
  }
  // No published address fits the declared source, so the declaration itself is listed as the
  // feed.
  if (!c.From.empty() && !from_seen) out.push_back({"rabbitmq", c.From});
  return out;
}

bool routes::reaches(const std::string& exchange, const std::string& key,
                     const std::string& queue, std::set<std::string>& visited) const {
  // Exchanges can be bound in a circle, so each is entered once. The key stays the same along the
  // way, so a second visit could find nothing new.
  if (!visited.insert(exchange).second) return false;
  auto it = bindings.find(exchange);
  if (it == bindings.end()) return false;
  auto t = types.find(exchange);
  // An exchange of unknown type gets "", which bindingTakes compares like a direct one.
  const std::string type = t == types.end() ? "" : t->second;
  for (const agentapi::RabbitBinding& b : it->second) {
    if (!bindingTakes(type, b.RoutingKey, key)) continue;
    if (b.Kind == "exchange") {
      if (reaches(b.Destination, key, queue, visited)) return true;
    } else if (b.Destination == queue) {
      return true;
    }
  }
  return false;
}

bool bindingTakes(const std::string& type, const std::string& binding_key,
                  const std::string& routing_key) {
  pattern key = patternOf(routing_key, true);
  if (type == "topic") {
    for (const pattern& p : topicPatterns(binding_key)) {
      if (overlap(p, key)) return true;
    }
    return false;
  }
  // A fanout exchange ignores the key. A headers exchange decides by message headers, which are
  // not known here, so its bindings count as possible.
  if (type == "fanout" || type == "headers") return true;
  return overlap(patternOf(binding_key, false), key);
}

// Writes a topic binding as plain patterns. "#" stands for zero or more words, so each one doubles
// the lists, once without it and once with any text: "order.#" becomes "order" and "order."
// followed by any text.
std::vector<pattern> topicPatterns(const std::string& binding_key) {
  std::vector<std::vector<pattern>> lists(1);
  for (const std::string& word : base::Split(binding_key, ".")) {
    if (word == "#") {
      // The count is fixed before the loop, as the loop itself appends to lists.
      size_t n = lists.size();
      for (size_t i = 0; i < n; ++i) {
        std::vector<pattern> copy = lists[i];
        copy.push_back({kAnyText});
        lists.push_back(std::move(copy));
      }
    } else {
      pattern w = word == "*" ? pattern{kWord} : patternOf(word, false);
      for (auto& l : lists) l.push_back(w);
    }
  }
  std::vector<pattern> out;
  for (const auto& l : lists) {
    pattern joined;
    for (size_t i = 0; i < l.size(); ++i) {
      if (i > 0) joined.push_back('.');
      joined.insert(joined.end(), l[i].begin(), l[i].end());
    }
    out.push_back(std::move(joined));
  }
  return out;
}

// Fills a table from the ends of both patterns to their starts, where a cell tells whether the
// rest of a and the rest of b can match one same text. Each cell needs only its own row and the
// one after it, so two rows are enough. "a*" and "*b" overlap, for example through "ab".
bool overlap(const pattern& a, const pattern& b) {
  auto wild = [](int32_t c) { return c < 0; };
  // Row i of the table: whether a from i and b from j overlap, for every j.
  std::vector<char> next(b.size() + 1, 0), row(b.size() + 1, 0);
  for (size_t ii = a.size() + 1; ii-- > 0;) {
    for (size_t jj = b.size() + 1; jj-- > 0;) {
      bool a_end = ii == a.size(), b_end = jj == b.size();
      char v = 0;
      if (a_end && b_end) {
        v = 1;
      } else if (!a_end && wild(a[ii]) && next[jj]) {
        v = 1;
      } else if (!b_end && wild(b[jj]) && row[jj + 1]) {
        v = 1;
      } else if (a_end || b_end) {
        v = 0;
      } else if (wild(a[ii]) && wild(b[jj])) {
        // Of two wildcards facing each other, one can always be taken to end first, and both of
        // those cases were tried above.
        v = 0;
      } else if (wild(a[ii])) {
        // The wildcard takes one character of b and stays in place; a word wildcard may not take a
        // dot.
        v = (a[ii] == kAnyText || b[jj] != '.') ? row[jj + 1] : 0;
      } else if (wild(b[jj])) {
        v = (b[jj] == kAnyText || a[ii] != '.') ? next[jj] : 0;
      } else {
        v = a[ii] == b[jj] ? next[jj + 1] : 0;
      }
      row[jj] = v;
    }
    // After the swap, next holds the finished row, so at the end next[0] covers both whole
    // patterns.
    std::swap(next, row);
  }
  return next[0] != 0;
}

}  // namespace morlisk::ui
