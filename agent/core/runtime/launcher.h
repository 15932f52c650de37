#pragma once
// The long-lived agent: it starts the threads its platform hands it (the task
// manager, and the metering producers the configuration switches on), then
// supervises them until a stop signal, the periodic hard restart or a hung
// task manager ends the agent; it then waits for its threads and returns, and
// the service manager starts a fresh process.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/runtime/task_manager.h"

namespace holdra {

class HoldraConfig;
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
  // Ends the current (or the next) wait from another thread without a stop:
  // that wait returns false and the caller looks again at what it supervises
  // (a switch changed, a thread ended).
  virtual void recheck() = 0;
};

// SIGTERM (and the other signals given) blocked in every thread the process
// starts from now on, and taken synchronously by wait() on the constructing
// thread: no handler runs, so nothing but the supervision loop reacts to them.
// wake() sends the first signal to that thread; recheck() sends it the first
// real-time signal, blocked and taken the same way. Signals still pending on
// destruction are taken (the agent is stopping anyway), then the previous mask
// comes back.
class PosixStopSignals : public StopSignals {
 public:
  explicit PosixStopSignals(std::vector<int> signals);
  ~PosixStopSignals() override;
  bool wait(std::chrono::milliseconds timeout) override;
  void wake() override;
  void recheck() override;

 private:
  std::vector<int> signals_;
  pthread_t waiter_;
  struct Mask;
  std::unique_ptr<Mask> previous_;
};

// Waits on the clock (Clock::wait_for); wake() and recheck() from another
// thread end the wait (tests). A wake is a stop: it ends every later wait too.
class ClockStopSignals : public StopSignals {
 public:
  explicit ClockStopSignals(Clock& clock) : clock_(clock) {}
  bool wait(std::chrono::milliseconds timeout) override;
  void wake() override;
  void recheck() override;

 private:
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
  bool recheck_ = false;
};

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
