#pragma once
// When the next inventory is due. Thousands of agents report to one server, so
// each agent spreads its next report at random, backs off after failed
// reports, and re-draws after an interruption or a version change. The next
// time is kept in etc/timings.conf so that a restarted agent keeps its
// schedule.

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>

namespace holdra {

class Clock;
class HoldraConfig;
class Logger;

// Uniform draws in [0, 1); tests give fixed ones.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double uniform() = 0;
};

class SystemRandom : public RandomSource {
 public:
  SystemRandom();
  double uniform() override;

 private:
  std::mt19937_64 engine_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
};

class InventoryTimingStrategy {
 public:
  using time_point = std::chrono::system_clock::time_point;

  InventoryTimingStrategy(HoldraConfig& config, Logger& log, const Clock& clock, RandomSource& random);

  // Computes, stores, persists and returns the next report time: after failed
  // reports a back-off from now; for the first report now minus one second;
  // after an interruption or a version change a spread from the base time;
  // otherwise the interval plus a spread from the base time. The base time is
  // `starting_time`, else the last accepted report, else now.
  time_point set_next_inventory_timestamp(const std::optional<std::string>& timings_version,
                                          std::optional<time_point> starting_time = std::nullopt,
                                          bool first_report = false, bool restart = false);
  std::optional<time_point> get_next_inventory_timestamp() const { return next_; }
  void set_last_inventory_timestamp(time_point t);
  std::optional<time_point> last_inventory_timestamp() const { return last_; }

  void add_retry() { ++failed_retries_; }
  void clear_retry() { failed_retries_ = 0; }
  int failed_retries() const { return failed_retries_; }

 private:
  time_point save_and_output_next_report(time_point next);

  HoldraConfig& config_;
  Logger& log_;
  const Clock& clock_;
  RandomSource& random_;
  std::optional<time_point> next_;
  std::optional<time_point> last_;
  int failed_retries_ = 0;
};

}  // namespace holdra
