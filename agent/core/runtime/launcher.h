#pragma once
// The long-lived agent: it starts the task manager, then supervises it until
// a stop signal, the periodic hard restart or a hung task manager ends the
// agent; it then waits for its threads and returns, and the service
// manager starts a fresh process.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/runtime/task_manager.h"

namespace holdra {

class HoldraAPI;
class HoldraConfig;
class Inventory;
class Logger;

// How the supervision loop waits for its next check: a stop signal that
// arrives meanwhile ends the wait early.
class StopSignals {
 public:
  virtual ~StopSignals() = default;
  // Waits up to `timeout`; true when a stop signal arrived or wake() was called.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // Ends the current (or the next) wait from another thread, as a stop signal
  // would: the task manager stopped the agent.
  virtual void wake() = 0;
};

// SIGTERM (and the other signals given) blocked in every thread the process
// starts from now on, and taken synchronously by wait() on the constructing
// thread: no handler runs, so nothing but the supervision loop reacts to them.
// wake() sends the first signal to that thread. Signals still pending on
// destruction are taken (the agent is stopping anyway), then the previous mask
// comes back.
class PosixStopSignals : public StopSignals {
 public:
  explicit PosixStopSignals(std::vector<int> signals);
  ~PosixStopSignals() override;
  bool wait(std::chrono::milliseconds timeout) override;
  void wake() override;

 private:
  std::vector<int> signals_;
  pthread_t waiter_;
  struct Mask;
  std::unique_ptr<Mask> previous_;
};

// Waits on the clock; wake() from another thread ends the wait (tests).
class ClockStopSignals : public StopSignals {
 public:
  explicit ClockStopSignals(Clock& clock) : clock_(clock) {}
  bool wait(std::chrono::milliseconds timeout) override;
  void wake() override { raised_ = true; }

 private:
  Clock& clock_;
  std::atomic<bool> raised_{false};
};

struct LauncherParts {
  HoldraConfig& config;
  HoldraAPI& api;
  Inventory& inventory;
  AgentUpdater& updater;
  DeploymentScheduler& deploy_scheduler;
  Clock& clock;
  StopSignals& signals;
  RandomSource& random;
  std::filesystem::path app_path;
  std::string version;
  std::function<void()> after_pass = nullptr;  // see TaskManagerParts
};

class Launcher {
 public:
  static constexpr std::chrono::seconds THREAD_TIMEOUT{240};
  static constexpr std::chrono::seconds METERING_THEAD_TIMEOUT{30};
  // The supervision loop sleeps until the restart time or the watchdog's
  // deadline, whichever is first, but never longer than this: a wall clock
  // that jumps (a resumed laptop, a time set by hand) is noticed within it.
  static constexpr std::chrono::seconds LONGEST_SUPERVISION_WAIT{60};

  Launcher(LauncherParts parts, const std::string& log_name,
           std::chrono::milliseconds watchdog_threshold = WatchDog::HANG_THRESHOLD);
  // Threads that did not end are left running, with their state: the process
  // is about to exit.
  virtual ~Launcher();

  // The whole life of the agent; returns when it has stopped.
  void run();
  void stop();

  bool is_running() const { return is_running_; }
  Clock::wall_time next_restart() const { return next_restart_; }
  WatchDog& watchdog() { return watchdog_; }

 private:
  void restart_check();
  std::chrono::milliseconds next_check_in() const;

  LauncherParts parts_;
  Logger& log_;
  RunningFlag is_running_;
  Clock::wall_time next_restart_;
  WatchDog watchdog_;
  std::vector<std::unique_ptr<ThreadWorker>> threads_;
};

}  // namespace holdra
