#pragma once
// The agent as a Linux service: the launcher with the Linux inventory, the
// Linux updater and no deployment actions, stopped by SIGTERM.

#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime/launcher.h"

namespace holdra {

class HoldraAPI;
class HoldraConfig;

struct LinuxAgentParts {
  HoldraConfig& config;
  HoldraAPI& api;
  std::filesystem::path app_path;
  std::string version;
  Clock& clock;
  StopSignals& signals;
  // The updater; none: no self-update in this build.
  AgentUpdater* updater = nullptr;
};

// Builds the Linux agent and runs it until it stops.
void run_linux_agent(LinuxAgentParts parts, const std::string& log_name);

}  // namespace holdra
