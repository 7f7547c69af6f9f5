// The fixed patterns of the workspace and manifest checks, compiled once.
#pragma once

#include <re2/re2.h>

namespace morlisk::load {

// Service names and the cluster namespace: up to 50 lower-case letters, digits and '-',
// starting with a letter and not ending with '-'.
const RE2& ServiceNamePattern();
const RE2& ClusterNamePattern();
// Container image tags: defaults.imageTag and a catalog entry's version.
const RE2& ImageTagPattern();
const RE2& ConsulNamePattern();
const RE2& QueueNamePattern();

}  // namespace morlisk::load
