// The environment engine behind the web interface's seam: each call makes an engine with the
// settings of its run, as the command line does for each command.
#pragma once

#include <memory>

#include "execx/docker.h"
#include "ui/operator.h"

namespace morlisk::ui {

// `agent` gives the agent program that the engines build the agent image with.
std::shared_ptr<Operator> NewEngineOperator(execx::AgentProgram agent);

}  // namespace morlisk::ui
