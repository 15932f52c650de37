#include "cli/deployment_parts.h"

#include <cstdlib>
#include <string_view>

#include "cli/agent_main.h"
#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/process.h"
#include "core/python/python_host.h"
#include "core/server/holdraapi.h"

namespace holdra {

DeploymentParts::DeploymentParts(HoldraConfig& config, HoldraAPI& api, const std::filesystem::path& app_path)
    : context{app_path, api, real_clock(), host_command_runner()}, getter(config, context), scheduler(getter) {}

bool real_deploy_scheduler_forced() {
  const char* value = std::getenv(FORCE_DEPLOY_SCHEDULER_VARIABLE);
  return value != nullptr && std::string_view(value) == "1";
}

void run_deployment_on_demand(const AgentContext& ctx) {
  if (!PythonHost::available()) throw PythonHostError(PYTHON_UNAVAILABLE_MESSAGE);
  HoldraConfig config = load_config(ctx);
  config.set_log_level();
  auto api = make_service_api(config, ctx);
  DeploymentParts parts(config, *api, ctx.app_path);
  parts.scheduler.run(true);
}

}  // namespace holdra
