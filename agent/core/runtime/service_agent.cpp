#include "core/runtime/service_agent.h"

#include <cstdlib>
#include <memory>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/runtime/launcher.h"
#include "core/runtime/process_end.h"
#include "core/runtime/timing_strategy.h"

namespace holdra {

namespace {

// Offers nothing: the agent reports on every due pass.
class NoUpdates : public AgentUpdater {
 public:
  std::optional<Clock::wall_time> recheck_for_updates_after() const override { return std::nullopt; }
  bool do_check() override { return false; }
  bool update() override { return false; }
};

}  // namespace

InventorySettings service_inventory_settings(const AgentParts& parts) {
  InventorySettings settings;
  settings.app_path = parts.app_path;
  settings.version = parts.version;
  settings.config = &parts.config;
  settings.clock = &parts.clock;
  settings.sources = host_status_sources(parts.clock);
  settings.api = &parts.api;
  return settings;
}

void run_service_agent(const AgentParts& parts, Inventory& inventory, std::function<void()> after_pass,
                       const std::string& log_name) {
  NoUpdates no_updates;
  EmptyDeployScheduler no_deployment;
  DeploymentScheduler& deploy_scheduler = parts.deploy_scheduler ? *parts.deploy_scheduler : no_deployment;
  SystemRandom random;
  AgentUpdater& updater = parts.updater ? *parts.updater : no_updates;
  ThreadKind task_manager{TaskManager::THREAD_NAME, [&](const ThreadStart& start) -> std::unique_ptr<ThreadWorker> {
                            return std::make_unique<TaskManager>(
                                start.is_running, parts.config.query_interval(), start.next_restart,
                                TaskManagerParts{parts.config, parts.api, inventory, updater, deploy_scheduler,
                                                 start.watchdog, parts.clock, random, parts.app_path, parts.version,
                                                 after_pass, parts.report_accepted, parts.run_doctor});
                          }};
  std::vector<ThreadKind> kinds{std::move(task_manager)};
  kinds.insert(kinds.end(), parts.metering.begin(), parts.metering.end());
  Launcher launcher(LauncherParts{parts.config, parts.clock, parts.signals, std::move(kinds)}, log_name);
  launcher.run();
  // A thread left running still uses what this frame and its callers own.
  end_process_if_threads_left(launcher.threads_left_running(), *get_logger(log_name), EXIT_SUCCESS);
}

}  // namespace holdra
