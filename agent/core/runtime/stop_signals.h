#pragma once
// How the supervision loop of the launcher waits; the host's own kind is in
// core/host/<system>/stop_signals.h.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/base/clock.h"

namespace holdra {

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

}  // namespace holdra
