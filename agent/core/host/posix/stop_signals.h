#pragma once
// The stop signals of a POSIX host.

#include <pthread.h>

#include <memory>
#include <vector>

#include "core/runtime/stop_signals.h"

namespace holdra {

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

}  // namespace holdra
