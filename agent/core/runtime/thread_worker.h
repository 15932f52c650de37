#pragma once
// The agent's threads: each is named (its log lines and its var/log_<name>
// file carry the name) and checks or pauses on the shared running flag, which
// the launcher sets when the agent starts and anyone may clear to stop the
// agent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/clock.h"

namespace holdra {

class Logger;

// The shared running flag. Threads pause on it instead of polling it: clearing
// it ends every pause at once, so an idle agent has no reason to wake up.
class RunningFlag {
 public:
  RunningFlag() = default;
  explicit RunningFlag(bool value) : value_(value) {}
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

  operator bool() const { return value_; }  // NOLINT: read like the flag it is
  void set() { value_ = true; }
  // Clears the flag, ends every pause and calls the hook (on this thread).
  void clear();
  // Called on every clear; the launcher wakes its own wait with it. The hook
  // must not touch the flag.
  void on_clear(std::function<void()> hook);
  // Waits up to `d` on `clock`; false when the flag is or became clear.
  bool pause(Clock& clock, std::chrono::milliseconds d);
  // The same wait, also ended by `stop` holding once poke() was called (a
  // thread's own stop flag); false when the flag is clear or `stop` holds.
  bool pause_unless(Clock& clock, std::chrono::milliseconds d, const std::function<bool()>& stop);
  // Ends every pause whose own stop condition now holds; the others wait on.
  void poke();

 private:
  std::atomic<bool> value_{false};
  std::mutex mutex_;
  std::condition_variable cleared_;
  std::function<void()> hook_;
};

class ThreadWorker {
 public:
  ThreadWorker(std::string name, RunningFlag& is_running);
  // Joins a thread that has ended. A thread still running is detached: its
  // owner must then keep the worker alive (the launcher does, as the process
  // is about to exit).
  virtual ~ThreadWorker();
  ThreadWorker(const ThreadWorker&) = delete;
  ThreadWorker& operator=(const ThreadWorker&) = delete;

  const std::string& name() const { return name_; }
  void start();
  bool is_alive() const { return alive_; }
  // Waits up to `timeout` for the thread to end; true when it ended (and was
  // joined).
  bool join_for(std::chrono::milliseconds timeout);
  // Asks this one thread to end while the agent runs on (a metering producer
  // clears its own stop flag). By default nothing: the thread ends with the
  // agent.
  virtual void request_stop() {}
  // Called on the thread once its body has ended, however it ended; the
  // launcher re-checks its threads with it. Clearing the hook (nullptr) waits
  // for a call in progress.
  void on_end(std::function<void()> hook);

 protected:
  // The thread's work; runs on the new thread under its name.
  virtual void body() = 0;

  Logger& log_;
  RunningFlag& is_running_;

 private:
  std::string name_;
  std::thread thread_;
  std::atomic<bool> alive_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  std::function<void()> end_hook_;
};

}  // namespace holdra
