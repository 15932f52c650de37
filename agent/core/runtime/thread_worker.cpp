#include "core/runtime/thread_worker.h"

#include "core/base/logger.h"

namespace holdra {

ThreadWorker::ThreadWorker(std::string name, std::atomic<bool>& is_running)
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
    } catch (const std::exception& e) {
      log_.log(LogLevel::ERROR, "Thread error", e);
    }
    std::lock_guard lock(mutex_);
    alive_ = false;
    ended_.notify_all();
  });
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
