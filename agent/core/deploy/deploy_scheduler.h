#pragma once
// When the agent asks the server for deployment actions, and the actions saved
// on disk: unconfirmed reports sent again, actions interrupted by a restart
// failed, the next action of a waiting package resumed, more packages asked
// for while the server has them (at most five queries per pass).
//
// A pass runs on the task manager's thread of the service, or in a process of
// its own for --run-deployment-on-demand. The two never run at once: a pass
// holds var/deployment.lock (a lock the system drops with the process), and a
// pass that finds it held does nothing, so the service never empties
// deployment_temp/ or fails the RUNNING actions of an on-demand run, and the
// other way round. The server sees the same exchanges as without the lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/deploy/deploy_action.h"
#include "core/runtime/task_manager.h"

namespace holdra {

class HoldraConfig;
class Logger;

inline constexpr int MIN_TIME_FOR_RETRIES = 600;
inline constexpr int MAXIMUM_REQUESTS_FOR_MORE_PACKAGES_PER_LOOP = 5;

// var/deploy_scheduler.json, and the lock of a deployment pass.
std::filesystem::path deploy_scheduler_file(const std::filesystem::path& app_path);
std::filesystem::path deployment_lock_file(const std::filesystem::path& app_path);

using ActionList = std::vector<std::unique_ptr<DeployAction>>;

class ActionGetter {
 public:
  ActionGetter(HoldraConfig& config, DeployContext& context);

  ActionList get_actions();
  ActionList notify_old_actions(bool must_finish_running_actions = false);
  ActionList reload_old_actions(bool must_finish_running_actions = false);
  // (to run, to stop) among `ready`, by their predecessors in `all`.
  static std::pair<std::vector<DeployAction*>, std::vector<DeployAction*>> get_on_disk_actions_to_execute(
      const ActionList& all, const std::vector<DeployAction*>& ready);
  bool any_action_running();
  void clear_deploy_temp();

  HoldraConfig& config() { return config_; }
  DeployContext& context() { return context_; }
  std::optional<bool> should_ask_for_more_packages;
  std::optional<long long> time_to_retry_in_seconds;

 private:
  HoldraConfig& config_;
  DeployContext& context_;
  std::shared_ptr<Logger> log_;
};

class DeployOnDiskActionManager {
 public:
  explicit DeployOnDiskActionManager(ActionGetter& getter);
  ActionList run();

 private:
  ActionGetter& getter_;
  std::optional<Clock::wall_time> last_reload_;
  std::shared_ptr<Logger> log_;
};

class DeployScheduler : public DeploymentScheduler {
 public:
  explicit DeployScheduler(ActionGetter& getter);
  void run(bool on_demand = false, const std::function<void()>& progress = nullptr) override;
  bool should_run_now();
  std::pair<ActionList, bool> ask_for_actions();
  bool should_run_on_demand();

  std::optional<Clock::wall_time> last_run() const { return last_run_; }
  int queries_in_this_pass() const { return queries_; }

 private:
  void run_pass(Clock::wall_time started);
  std::string prefixed(std::string_view message) const;

  ActionGetter& getter_;
  bool first_run_ = true;
  std::optional<Clock::wall_time> last_run_;
  int queries_ = 0;
  DeployOnDiskActionManager on_disk_;
  std::shared_ptr<Logger> log_;
};

}  // namespace holdra
