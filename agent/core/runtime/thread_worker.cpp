#include "core/runtime/thread_worker.h"

#include "core/base/logger.h"

namespace holdra {

void RunningFlag::clear() {
  {
    std::lock_guard lock(mutex_);
    value_ = false;
    if (hook_) hook_();  // under the lock: on_clear(nullptr) waits for a hook in progress
  }
  cleared_.notify_all();
}

void RunningFlag::on_clear(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

bool RunningFlag::pause(Clock& clock, std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  clock.wait_for(cleared_, lock, d, [this] { return !value_; });
  return value_;
}

bool RunningFlag::pause_unless(Clock& clock, std::chrono::milliseconds d, const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  clock.wait_for(cleared_, lock, d, [&] { return !value_ || stop(); });
  return value_ && !stop();
}

void RunningFlag::poke() {
  // Taken once, so that a pause between its check and its wait is not missed.
  { std::lock_guard lock(mutex_); }
  cleared_.notify_all();
}

ThreadWorker::ThreadWorker(std::string name, RunningFlag& is_running)
    : log_(*get_logger(name)), is_running_(is_running), name_(std::move(name)) {
  log_.info("Initializing...");
}

ThreadWorker::~ThreadWorker() {
  if (thread_.joinable()) {
    if (alive_)
      thread_.detach();
    else
      thread_.join();
  }
}

void ThreadWorker::start() {
  alive_ = true;
  thread_ = std::thread([this] {
    set_thread_name(name_);
    try {
      body();
    } catch (...) {
      // Whatever was thrown, it ends here: an error leaving a thread ends the process.
      log_.log(LogLevel::ERROR, "Thread error", std::current_exception());
    }
    std::lock_guard lock(mutex_);
    alive_ = false;
    if (end_hook_) end_hook_();
    ended_.notify_all();
  });
}

void ThreadWorker::on_end(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  end_hook_ = std::move(hook);
}

bool ThreadWorker::join_for(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, timeout, [this] { return !alive_; })) return false;
  }
  thread_.join();
  return true;
}

}  // namespace holdra
