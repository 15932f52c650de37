#pragma once
// The long-lived agent: it starts the threads its platform hands it (the task
// manager, and the metering producers the configuration switches on), then
// supervises them until a stop signal, the periodic hard restart or a hung
// task manager ends the agent; it then waits for its threads and returns, and
// the service manager starts a fresh process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/runtime/stop_signals.h"
#include "core/runtime/task_manager.h"

namespace holdra {

class HoldraConfig;
class Logger;


// What the launcher gives a thread it makes.
struct ThreadStart {
  RunningFlag& is_running;        // the agent's shared running flag
  WatchDog& watchdog;             // the launcher's, fed by the task manager
  Clock::wall_time next_restart;  // the agent's hard-restart time
  // The name the launcher asks for; empty: the thread's own default name (the
  // task manager's always, a metering producer's when the supervision starts
  // it after the agent's start).
  std::string name;
};

// One kind of thread the platform's agent hands the launcher: the task
// manager, and on platforms that meter, each metering producer.
struct ThreadKind {
  // The kind's name: "software", "resources", "updates" for the metering
  // producers (their threads start as name + "-metering-thread").
  std::string name;
  std::function<std::unique_ptr<ThreadWorker>(const ThreadStart&)> make;
  // Reads the kind's switch from the configuration. A kind without one
  // always runs: it is started once with the agent and never restarted (the
  // task manager). A kind with one is supervised: started when on, started
  // again when its thread died, stopped when switched off.
  std::function<bool(const HoldraConfig&)> enabled = nullptr;
};

struct LauncherParts {
  HoldraConfig& config;
  Clock& clock;
  StopSignals& signals;
  // Started in this order: the task manager first, then the metering kinds.
  std::vector<ThreadKind> threads;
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
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The whole life of the agent; returns when it has stopped.
  void run();
  void stop();

  bool is_running() const { return is_running_; }
  // The names of the threads still running after run() returned (a watchdog
  // hang, or a thread that did not end within THREAD_TIMEOUT).
  std::vector<std::string> threads_left_running() const;
  Clock::wall_time next_restart() const { return next_restart_; }
  WatchDog& watchdog() { return watchdog_; }

 private:
  void restart_check();
  void metering_check();
  std::chrono::milliseconds next_check_in() const;
  // Makes a thread of kind `kind`, adds it to the thread list and records it
  // as the kind's thread; not started yet.
  ThreadWorker& add_thread(std::size_t kind, std::string name);
  // Takes `thread` out of the thread list. One that has ended is destroyed
  // (true); one that has not is kept aside, as its object must outlive it,
  // until a later drop finds it ended.
  bool drop_thread(ThreadWorker* thread);

  LauncherParts parts_;
  Logger& log_;
  RunningFlag is_running_;
  Clock::wall_time next_restart_;
  WatchDog watchdog_;
  std::vector<std::unique_ptr<ThreadWorker>> threads_;
  std::vector<std::unique_ptr<ThreadWorker>> stopping_;  // dropped, still ending
  std::vector<ThreadWorker*> current_;                   // each kind's thread, by kind
};

}  // namespace holdra
