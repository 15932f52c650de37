#include "core/host/posix/stop_signals.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

namespace holdra {

struct PosixStopSignals::Mask {
  sigset_t set;
};

namespace {

int recheck_signal() { return SIGRTMIN; }

// The stop signals and the re-check signal.
sigset_t signal_set(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  sigaddset(&set, recheck_signal());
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

void PosixStopSignals::recheck() { pthread_kill(waiter_, recheck_signal()); }

bool PosixStopSignals::wait(std::chrono::milliseconds timeout) {
  const sigset_t set = signal_set(signals_);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{static_cast<time_t>(secs.count()),
              static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - secs).count())};
  for (;;) {
    const int got = sigtimedwait(&set, nullptr, &ts);
    if (got == recheck_signal()) return false;
    if (got > 0) return true;
    if (errno != EINTR) return false;  // EAGAIN: the time is up
  }
}

}  // namespace holdra
