#pragma once
// The agent as a Linux service: the launcher with the Linux inventory, the
// Linux updater and no deployment actions, stopped by SIGTERM.

#include <string>

#include "core/runtime/service_agent.h"

namespace holdra {

// Builds the Linux agent and runs it until it stops.
void run_linux_agent(const AgentParts& parts, const std::string& log_name);

}  // namespace holdra
