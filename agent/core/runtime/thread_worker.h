#pragma once
// The agent's threads: each is named (its log lines and its var/log_<name>
// file carry the name) and polls the shared running flag, which the launcher
// sets when the agent starts and anyone may clear to stop the agent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace holdra {

class Logger;

class ThreadWorker {
 public:
  ThreadWorker(std::string name, std::atomic<bool>& is_running);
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

 protected:
  // The thread's work; runs on the new thread under its name.
  virtual void body() = 0;

  Logger& log_;
  std::atomic<bool>& is_running_;

 private:
  std::string name_;
  std::thread thread_;
  std::atomic<bool> alive_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
};

}  // namespace holdra
