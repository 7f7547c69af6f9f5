// The pod table of a namespace for the web interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "json/value.h"

namespace morlisk::execx {

// One row of the pod table.
struct Pod {
  std::string Service;
  std::string Name;
  std::string Image;
  bool Ready = false;
  std::string State;
  int64_t Restarts = 0;
  std::string LastEnd;
  std::optional<base::Time> Started;  // none: the zero time in JSON
  std::vector<std::string> Warnings;
};

// The row as JSON with the keys service, name, image, ready, state, restarts, lastEnd,
// started and warnings (never null).
json::Value ToJson(const Pod& pod);
json::Value ToJson(const std::vector<Pod>& pods);

// The row of one pod of kubectl's JSON, without warnings.
Pod state(const json::Value& pod);

}  // namespace morlisk::execx
