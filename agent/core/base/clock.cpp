#include "core/base/clock.h"

#include <thread>

namespace holdra {

void Clock::wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds d,
                     const std::function<bool()>& done) {
  if (!done()) sleep_for(d);
}

namespace {
class RealClock final : public Clock {
 public:
  wall_time now() const override { return std::chrono::system_clock::now(); }
  mono_time monotonic() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d,
                const std::function<bool()>& done) override {
    cv.wait_for(lock, d, done);
  }
};
}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(wall_time start) : wall_(start), mono_(mono_time{}) {}

Clock::wall_time ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::mono_time ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void ManualClock::sleep_for(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  wall_ += d;
  mono_ += d;
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  wall_ += d;
  mono_ += d;
}

std::vector<std::chrono::milliseconds> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::chrono::milliseconds ManualClock::total_slept() const {
  std::lock_guard lock(mutex_);
  std::chrono::milliseconds total{0};
  for (auto s : sleeps_) total += s;
  return total;
}

}  // namespace holdra
