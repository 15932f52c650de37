#include "core/runtime/stop_signals.h"

namespace holdra {

bool ClockStopSignals::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  clock_.wait_for(changed_, lock, timeout, [this] { return raised_ || recheck_; });
  recheck_ = false;
  return raised_;
}

void ClockStopSignals::wake() {
  {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  changed_.notify_all();
}

void ClockStopSignals::recheck() {
  {
    std::lock_guard lock(mutex_);
    recheck_ = true;
  }
  changed_.notify_all();
}

}  // namespace holdra
