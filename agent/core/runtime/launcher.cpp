#include "core/runtime/launcher.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"

namespace holdra {

struct PosixStopSignals::Mask {
  sigset_t set;
};

namespace {

sigset_t signal_set(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

PosixStopSignals::PosixStopSignals(std::vector<int> signals)
    : signals_(std::move(signals)), waiter_(pthread_self()), previous_(std::make_unique<Mask>()) {
  const sigset_t set = signal_set(signals_);
  pthread_sigmask(SIG_BLOCK, &set, &previous_->set);
}

PosixStopSignals::~PosixStopSignals() {
  const sigset_t set = signal_set(signals_);
  timespec now{0, 0};
  while (sigtimedwait(&set, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_->set, nullptr);
}

void PosixStopSignals::wake() {
  if (!signals_.empty()) pthread_kill(waiter_, signals_.front());
}

bool PosixStopSignals::wait(std::chrono::milliseconds timeout) {
  const sigset_t set = signal_set(signals_);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{static_cast<time_t>(secs.count()),
              static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - secs).count())};
  for (;;) {
    const int got = sigtimedwait(&set, nullptr, &ts);
    if (got > 0) return true;
    if (errno != EINTR) return false;  // EAGAIN: the time is up
  }
}

bool ClockStopSignals::wait(std::chrono::milliseconds timeout) {
  if (raised_) return true;
  clock_.sleep_for(timeout);
  return raised_;
}

Launcher::Launcher(LauncherParts parts, const std::string& log_name, std::chrono::milliseconds watchdog_threshold)
    : parts_(std::move(parts)),
      log_(*get_logger(log_name)),
      next_restart_(parts_.clock.now() + std::chrono::minutes(parts_.config.timeout_to_restart())),
      watchdog_(parts_.clock, watchdog_threshold) {
  log_.debug("The agent will hard restart to {}", get_fmt_datetime(next_restart_));
}

Launcher::~Launcher() {
  for (auto& thread : threads_)
    if (thread && thread->is_alive()) static_cast<void>(thread.release());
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
    threads_.push_back(std::make_unique<TaskManager>(
        is_running_, parts_.config.query_interval(), next_restart_,
        TaskManagerParts{parts_.config, parts_.api, parts_.inventory, parts_.updater, parts_.deploy_scheduler,
                         watchdog_, parts_.clock, parts_.random, parts_.app_path, parts_.version,
                         parts_.after_pass}));
    // No metering on this platform: the software, resource and update
    // samplers belong to the Windows and macOS agents.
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
      } catch (const std::exception& e) {
        log_.log(LogLevel::ERROR, "Failed to verify if should restart", e);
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
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Main error", e);
  }
  is_running_.on_clear(nullptr);  // a thread left running must not reach the signals after this
}

}  // namespace holdra
