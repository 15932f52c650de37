#pragma once
// The long-lived agent: it starts the task manager, then supervises it once a
// second until a stop signal, the periodic hard restart or a hung task manager
// ends the agent; it then waits for its threads and returns, and the service
// manager starts a fresh process.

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

// How the supervision loop waits for its next second: a stop signal that
// arrives meanwhile ends the wait early.
class StopSignals {
 public:
  virtual ~StopSignals() = default;
  // Waits up to `timeout`; true when a stop signal arrived.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

// SIGTERM (and the other signals given) blocked in every thread the process
// starts from now on, and taken synchronously by wait(): no handler runs, so
// nothing but the supervision loop reacts to them. The previous mask comes
// back on destruction.
class PosixStopSignals : public StopSignals {
 public:
  explicit PosixStopSignals(std::vector<int> signals);
  ~PosixStopSignals() override;
  bool wait(std::chrono::milliseconds timeout) override;

 private:
  std::vector<int> signals_;
  struct Mask;
  std::unique_ptr<Mask> previous_;
};

// Waits on the clock; stop() from another thread ends the wait (tests).
class ClockStopSignals : public StopSignals {
 public:
  explicit ClockStopSignals(Clock& clock) : clock_(clock) {}
  bool wait(std::chrono::milliseconds timeout) override;
  void raise() { raised_ = true; }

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
};

class Launcher {
 public:
  static constexpr std::chrono::seconds THREAD_TIMEOUT{240};
  static constexpr std::chrono::seconds METERING_THEAD_TIMEOUT{30};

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

  LauncherParts parts_;
  Logger& log_;
  std::atomic<bool> is_running_{false};
  Clock::wall_time next_restart_;
  WatchDog watchdog_;
  std::vector<std::unique_ptr<ThreadWorker>> threads_;
};

}  // namespace holdra
