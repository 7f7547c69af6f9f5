#include "load/patterns.h"

namespace morlisk::load {

const RE2& ServiceNamePattern() {
  static const RE2* re = new RE2(R"(^[a-z]([a-z0-9-]{0,48}[a-z0-9])?$)");
  return *re;
}

const RE2& ClusterNamePattern() {
  static const RE2* re = new RE2(R"(^[a-z0-9][a-z0-9.-]{0,48}$)");
  return *re;
}

const RE2& ImageTagPattern() {
  static const RE2* re = new RE2(R"(^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$)");
  return *re;
}

const RE2& ConsulNamePattern() {
  static const RE2* re = new RE2(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$)");
  return *re;
}

const RE2& QueueNamePattern() {
  static const RE2* re = new RE2(R"(^[A-Za-z0-9_-]{1,75}(\.fifo)?$)");
  return *re;
}

}  // namespace morlisk::load
