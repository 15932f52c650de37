#include "core/runtime/launcher.h"

#include <algorithm>
#include <cerrno>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"

namespace holdra {

Launcher::Launcher(LauncherParts parts, const std::string& log_name, std::chrono::milliseconds watchdog_threshold)
    : parts_(std::move(parts)),
      log_(*get_logger(log_name)),
      next_restart_(parts_.clock.now() + std::chrono::minutes(parts_.config.timeout_to_restart())),
      watchdog_(parts_.clock, watchdog_threshold) {
  log_.debug("The agent will hard restart to {}", get_fmt_datetime(next_restart_));
}

Launcher::~Launcher() {
  for (auto* list : {&threads_, &stopping_})
    for (auto& thread : *list)
      if (thread && thread->is_alive()) static_cast<void>(thread.release());
}

std::vector<std::string> Launcher::threads_left_running() const {
  std::vector<std::string> names;
  for (const auto* list : {&threads_, &stopping_})
    for (const auto& thread : *list)
      if (thread && thread->is_alive()) names.push_back(thread->name());
  return names;
}

void Launcher::stop() {
  log_.debug("Stop triggered. _is_running: {}", static_cast<bool>(is_running_));
  is_running_.clear();
}

std::chrono::milliseconds Launcher::next_check_in() const {
  using std::chrono::milliseconds;
  const auto to_restart = std::chrono::ceil<milliseconds>(next_restart_ - parts_.clock.now());
  const auto until = std::min(to_restart, watchdog_.time_to_hang());
  return std::clamp<milliseconds>(until, std::chrono::seconds(1), LONGEST_SUPERVISION_WAIT);
}

ThreadWorker& Launcher::add_thread(std::size_t kind, std::string name) {
  auto thread = parts_.threads[kind].make(ThreadStart{is_running_, watchdog_, next_restart_, std::move(name)});
  // A thread that ends (a producer that failed) is looked at at once.
  thread->on_end([this] { parts_.signals.recheck(); });
  current_[kind] = thread.get();
  threads_.push_back(std::move(thread));
  return *threads_.back();
}

bool Launcher::drop_thread(ThreadWorker* thread) {
  const bool ended = !thread->is_alive();
  auto it = std::find_if(threads_.begin(), threads_.end(), [thread](const auto& t) { return t.get() == thread; });
  if (it != threads_.end()) {
    if (!ended) stopping_.push_back(std::move(*it));
    threads_.erase(it);
  }
  if (ended) std::erase_if(stopping_, [thread](const auto& t) { return t.get() == thread; });
  return ended;
}

void Launcher::metering_check() {
  for (std::size_t kind = 0; kind < parts_.threads.size(); ++kind) {
    const ThreadKind& k = parts_.threads[kind];
    if (!k.enabled) continue;
    const bool on = k.enabled(parts_.config);
    ThreadWorker* thread = current_[kind];
    const bool alive = thread && thread->is_alive();
    // Threads end when the agent stops: read after their end, a clear flag
    // tells that apart from a thread that died.
    if (!is_running_) return;
    if (on && !alive) {
      log_.info("Creating {} metering thread", k.name);
      if (thread) drop_thread(thread);
      current_[kind] = nullptr;
      add_thread(kind, "").start();
    } else if (!on && alive) {
      log_.info("Killing {} metering thread", k.name);
      thread->request_stop();
      thread->join_for(METERING_THEAD_TIMEOUT);
      // One that has not ended yet stays the kind's thread, so that no other
      // starts beside it before it has.
      if (drop_thread(thread)) current_[kind] = nullptr;
    }
  }
}

void Launcher::restart_check() {
  if (parts_.clock.now() > next_restart_) {
    log_.info("The agent is going to hard restart.");
    stop();
  } else if (watchdog_.is_hang()) {
    log_.info("Watchdog: The agent is not responding..");
    stop();
  }
}

void Launcher::run() {
  try {
    is_running_.set();
    // A stop from another thread (the task manager) ends the wait below at once.
    is_running_.on_clear([this] { parts_.signals.wake(); });
    // A switch the server changes is acted on at once, not at the next check.
    const auto switches = parts_.config.subscribe([this](std::string_view) { parts_.signals.recheck(); });
    current_.assign(parts_.threads.size(), nullptr);
    for (std::size_t kind = 0; kind < parts_.threads.size(); ++kind) {
      const ThreadKind& k = parts_.threads[kind];
      if (!k.enabled) {
        add_thread(kind, "");
        continue;
      }
      const bool on = k.enabled(parts_.config);
      log_.debug("Metering({}) enabled? {}", k.name, on);
      if (on) add_thread(kind, k.name + "-metering-thread");
    }
    for (auto& thread : threads_) thread->start();
    log_.info("Ready");

    while (is_running_) {
      const bool signalled = parts_.signals.wait(next_check_in());
      if (!is_running_) break;
      if (signalled) {
        stop();
        break;
      }
      try {
        restart_check();
        metering_check();
      } catch (...) {
        log_.log(LogLevel::ERROR, "Failed to verify if should restart", std::current_exception());
      }
    }

    if (watchdog_.is_hang()) {
      log_.debug("Ignoring the other threads. Forcing the restart");
    } else {
      log_.info("Joining to {} threads", threads_.size());
      for (auto& thread : threads_) {
        log_.info("Joining to thread {}", thread->name());
        if (!thread->join_for(THREAD_TIMEOUT)) log_.error("The thread didnt respond.");
        log_.info("Exiting the thread {}", thread->name());
      }
    }
    log_.info("Shutdown done.");
  } catch (...) {
    log_.log(LogLevel::ERROR, "Main error", std::current_exception());
  }
  // A thread left running must not reach the signals after this.
  is_running_.on_clear(nullptr);
  for (auto* list : {&threads_, &stopping_})
    for (auto& thread : *list) thread->on_end(nullptr);
}

}  // namespace holdra
