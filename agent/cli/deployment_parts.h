#pragma once
// The deployment scheduler of a process and what it runs on: the service's
// (Windows; on Linux only when a test asks for it) and that of
// --run-deployment-on-demand.

#include <filesystem>

#include "core/deploy/deploy_action.h"
#include "core/deploy/deploy_scheduler.h"

namespace holdra {

class HoldraAPI;
class HoldraConfig;
struct AgentContext;

struct DeploymentParts {
  DeploymentParts(HoldraConfig& config, HoldraAPI& api, const std::filesystem::path& app_path);
  DeployContext context;
  ActionGetter getter;
  DeployScheduler scheduler;
};

// Set to "1" in the environment of a Linux service, the real scheduler takes
// the place of the one that runs nothing, so that deployment is tested there.
inline constexpr const char* FORCE_DEPLOY_SCHEDULER_VARIABLE = "HOLDRA_TEST_REAL_DEPLOY_SCHEDULER";
bool real_deploy_scheduler_forced();

// --run-deployment-on-demand: one on-demand pass in this process. Throws
// PythonHostError when the build has no interpreter.
void run_deployment_on_demand(const AgentContext& ctx);

}  // namespace holdra
