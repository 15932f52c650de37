#pragma once
// The long-lived agent as every platform's service runs it: the launcher with
// the task manager over the platform's report cycle, updater and deployment
// scheduler. The platform files (agent/<system>/..._agent.cpp) choose those
// parts; this runs them.

#include <filesystem>
#include <functional>
#include <string>

#include "core/base/clock.h"
#include "core/runtime/stop_signals.h"
#include "core/runtime/task_manager.h"

namespace holdra {

class HoldraAPI;
class HoldraConfig;
class Inventory;

struct ServiceAgentParts {
  HoldraConfig& config;
  HoldraAPI& api;
  Inventory& inventory;
  std::filesystem::path app_path;
  std::string version;
  Clock& clock;
  StopSignals& signals;
  // The updater; none: no self-update in this build.
  AgentUpdater* updater = nullptr;
  // Run by the task manager after each pass (the platform's clean-up); none: nothing.
  std::function<void()> after_pass = nullptr;
};

// Runs the agent until it stops. A thread that did not end by then ends the
// process at once (status 0), as the objects it uses belong to this frame.
void run_service_agent(ServiceAgentParts parts, const std::string& log_name);

}  // namespace holdra
