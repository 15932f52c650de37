#include "linux/linux_agent.h"

#include <malloc.h>

#include <cstdlib>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/inventory/inventory.h"
#include "core/base/system_calls.h"
#include "core/runtime/process_end.h"
#include "core/runtime/timing_strategy.h"
#include "core/server/holdraapi.h"
#include "linux/linux_inventory.h"

namespace holdra {

namespace {

// Offers nothing: the agent reports on every due pass.
class NoUpdates : public AgentUpdater {
 public:
  std::optional<Clock::wall_time> recheck_for_updates_after() const override { return std::nullopt; }
  bool do_check() override { return false; }
  bool update() override { return false; }
};

// A pass that reported leaves megabytes of freed heap in the allocator's
// arenas (the document, the archive, the upload); the idle agent hands them
// back to the system instead of keeping them until the next report.
void give_back_free_memory() { malloc_trim(0); }

}  // namespace

void run_linux_agent(LinuxAgentParts parts, const std::string& log_name) {
  HostSystemCalls sys;
  InventorySettings settings;
  settings.app_path = parts.app_path;
  settings.version = parts.version;
  settings.config = &parts.config;
  settings.clock = &parts.clock;
  settings.sources = host_status_sources(parts.clock);
  settings.api = &parts.api;
  LinuxInventory inventory(sys, std::move(settings));
  NoUpdates no_updates;
  EmptyDeployScheduler deploy_scheduler;
  SystemRandom random;
  AgentUpdater& updater = parts.updater ? *parts.updater : no_updates;
  // The task manager alone: no metering runs on this platform.
  ThreadKind task_manager{TaskManager::THREAD_NAME, [&](const ThreadStart& start) -> std::unique_ptr<ThreadWorker> {
                            return std::make_unique<TaskManager>(
                                start.is_running, parts.config.query_interval(), start.next_restart,
                                TaskManagerParts{parts.config, parts.api, inventory, updater, deploy_scheduler,
                                                 start.watchdog, parts.clock, random, parts.app_path, parts.version,
                                                 give_back_free_memory});
                          }};
  Launcher launcher(LauncherParts{parts.config, parts.clock, parts.signals, {std::move(task_manager)}}, log_name);
  launcher.run();
  // A thread left running still uses what this frame and its callers own.
  end_process_if_threads_left(launcher.threads_left_running(), *get_logger(log_name), EXIT_SUCCESS);
}

}  // namespace holdra
