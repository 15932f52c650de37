#pragma once
// Every read of the time and every wait goes through a Clock, so that tests can
// replace it with a ManualClock and move time forward instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace holdra {

class Clock {
 public:
  using wall_time = std::chrono::system_clock::time_point;
  using mono_time = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual wall_time now() const = 0;          // UTC wall time
  virtual mono_time monotonic() const = 0;    // for measuring elapsed time
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // Sleeps like sleep_for, `lock` (on `cv`'s mutex) held, but returns as soon
  // as `done()` holds when `cv` is notified: a waiting thread then needs no
  // periodic wake-up to notice that it should stop. Clocks that do not really
  // sleep take the whole sleep at once, unless `done()` already holds.
  virtual void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::chrono::milliseconds d, const std::function<bool()>& done);
};

// The real clock of the process.
Clock& real_clock();

// A clock that only moves when told to; sleeping advances it at once and is
// remembered, so a test can check how long the code meant to wait.
class ManualClock : public Clock {
 public:
  explicit ManualClock(wall_time start = wall_time{std::chrono::seconds{1700000000}});

  wall_time now() const override;
  mono_time monotonic() const override;
  void sleep_for(std::chrono::milliseconds d) override;

  void advance(std::chrono::milliseconds d);
  std::vector<std::chrono::milliseconds> sleeps() const;
  std::chrono::milliseconds total_slept() const;

 private:
  mutable std::mutex mutex_;
  wall_time wall_;
  mono_time mono_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace holdra
