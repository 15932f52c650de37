#pragma once
// The long-lived agent as every platform's service runs it: the launcher with
// the task manager over the platform's report cycle, updater and deployment
// scheduler. The platform files (agent/<system>/..._agent.cpp) choose those
// parts; this runs them.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/inventory/inventory.h"
#include "core/runtime/launcher.h"
#include "core/runtime/stop_signals.h"
#include "core/runtime/task_manager.h"

namespace holdra {

class HoldraAPI;
class HoldraConfig;

// What a platform's agent is built with.
struct AgentParts {
  HoldraConfig& config;
  HoldraAPI& api;
  std::filesystem::path app_path;
  std::string version;
  Clock& clock;
  StopSignals& signals;
  // The updater; none: no self-update in this build.
  AgentUpdater* updater = nullptr;
  // The deployment scheduler; none: one that runs no deployment actions.
  DeploymentScheduler* deploy_scheduler = nullptr;
  // The metering kinds of the platform (none on Linux), supervised by the
  // launcher after the task manager.
  std::vector<ThreadKind> metering = {};
  // Runs after each report the server accepted: the software-metering
  // intervals it carried are dropped. Optional.
  std::function<void()> report_accepted = nullptr;
  // Runs the platform's agent doctor and gives its report (remote tasks ask
  // for it); none: the platform has no doctor.
  std::function<json()> run_doctor = nullptr;
};

// The settings of the service's report cycle: the agent's configuration,
// client and clock, the host's status sources.
InventorySettings service_inventory_settings(const AgentParts& parts);

// Runs the agent over the platform's report cycle until it stops; the task
// manager runs `after_pass` (the platform's clean-up, or nothing) after each
// pass. A thread that did not end by then ends the process at once (status 0),
// as the objects it uses belong to this frame.
void run_service_agent(const AgentParts& parts, Inventory& inventory, std::function<void()> after_pass,
                       const std::string& log_name);

}  // namespace holdra
