#pragma once
// The agent's working thread, "query-inventory-thread": about every five
// minutes it makes sure the agent has an identifier, resynchronises after a
// reinstallation or a lost counter, asks the updater, sends the inventory when
// it is due, fetches remote tasks at the query interval, runs the deployment
// scheduler, and stops the agent when the installation on disk was replaced.
// A watchdog records each pass so that the launcher can end an agent whose
// task manager no longer moves.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/runtime/thread_worker.h"
#include "core/runtime/timing_strategy.h"

namespace holdra {

using json = nlohmann::ordered_json;

class HoldraAPI;
class HoldraConfig;
class Inventory;

class WatchDog {
 public:
  // The task manager feeds it at the start of each pass, before its tasks and
  // its deployment pass, between tasks, and after each long step of a
  // deployment action (report, download, script run). The longest step between
  // two heartbeats is one script (its time limit is 3 hours) or one download
  // (1 hour, retried once through the active URL): the task manager counts as
  // hung when it has not moved for longer than any of them.
  static constexpr std::chrono::hours HANG_THRESHOLD{4};

  explicit WatchDog(const Clock& clock, std::chrono::milliseconds threshold = HANG_THRESHOLD);
  void heartbeat();
  bool is_hang() const;
  // How long until is_hang() turns true without a heartbeat (zero when it is).
  std::chrono::milliseconds time_to_hang() const;

 private:
  const Clock& clock_;
  std::chrono::milliseconds threshold_;
  mutable std::recursive_mutex mutex_;
  Clock::mono_time last_run_;
};

// The self-update as the task manager uses it.
class AgentUpdater {
 public:
  virtual ~AgentUpdater() = default;
  // A time the server asked the agent to check again at (UTC), else nothing.
  virtual std::optional<Clock::wall_time> recheck_for_updates_after() const = 0;
  // True when a newer build is offered.
  virtual bool do_check() = 0;
  // True when the update was started successfully.
  virtual bool update() = 0;
};

// Software deployment as the task manager uses it (one pass per loop), and as
// --run-deployment-on-demand runs it (one pass in a process of its own);
// never throws.
class DeploymentScheduler {
 public:
  virtual ~DeploymentScheduler() = default;
  // `progress` is called after each long step of the pass (each report,
  // download and script run of its actions): the task manager feeds its
  // watchdog with it.
  virtual void run(bool on_demand = false, const std::function<void()>& progress = nullptr) = 0;
};

// The scheduler of platforms that run no deployment actions.
class EmptyDeployScheduler : public DeploymentScheduler {
 public:
  void run(bool on_demand = false, const std::function<void()>& progress = nullptr) override;
};

struct TaskManagerParts {
  HoldraConfig& config;
  HoldraAPI& api;
  Inventory& inventory;
  AgentUpdater& updater;
  DeploymentScheduler& deploy_scheduler;
  WatchDog& watchdog;
  Clock& clock;
  RandomSource& random;
  std::filesystem::path app_path;  // where VERSION is read
  std::string version;             // the running version
  // Runs after every pass, before the pause: the platform gives back the
  // memory the pass freed. Optional.
  std::function<void()> after_pass = nullptr;
  // Runs after each report the server accepted (the platform drops the
  // software-metering intervals that went up with it). Optional.
  std::function<void()> report_accepted = nullptr;
  // Runs the agent doctor and gives its report, for the remote tasks that ask
  // for it. Optional.
  std::function<json()> run_doctor = nullptr;
  // Runs one remote task to completion and never throws; none: a TaskRunner
  // over this thread's log, the configuration and the client.
  std::function<void(const json& task)> run_task = nullptr;
};

class TaskManager : public ThreadWorker {
 public:
  static constexpr std::chrono::seconds MAX_TIME_WAITING_LOOP{300};
  static constexpr std::chrono::minutes BASE_MINUTES_FOR_INVID_RESTARTS{20};
  static constexpr std::chrono::hours MAX_INVID_HOURS{4};
  static constexpr const char* THREAD_NAME = "query-inventory-thread";

  TaskManager(RunningFlag& is_running, int query_interval, Clock::wall_time next_restart,
              TaskManagerParts parts);

  // One pass of the loop without the pause.
  void run_pass();
  // Waits until the next pass is due; false when the agent was stopped
  // meanwhile (the wait then ends at once).
  bool handle_inactivity_interval();

  bool verify_invid_exists();
  bool should_send_inventory();
  bool should_query();
  void send_inventory();
  void run_tasks();

  InventoryTimingStrategy& timing() { return timing_; }
  int invid_requests() const { return invid_requests_; }

 protected:
  void body() override;

 private:
  // The task list, or none when the route to the server is not one deployment
  // accepts (logged). Throws what get_tasks throws.
  json fetch_tasks();
  void resync(bool reinstall);
  bool report_ever_accepted() const;
  bool update_started();

  TaskManagerParts parts_;
  int query_interval_;
  Clock::wall_time next_restart_;
  std::optional<Clock::wall_time> last_query_;
  InventoryTimingStrategy timing_;
  std::optional<Clock::wall_time> next_invid_request_time_;
  int invid_requests_ = 0;
};

// Whether a text is an identifier the server hands out (a UUID).
bool is_valid_invid(const std::string& invid);

// How a remote task appears in logs: its execution id and name, never its
// parameters, download URL or signature.
std::string task_identity(const json& task);

}  // namespace holdra
