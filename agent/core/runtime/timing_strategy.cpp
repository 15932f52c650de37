#include "core/runtime/timing_strategy.h"

#include <algorithm>
#include <cmath>

#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"

namespace holdra {

namespace {

constexpr int MAX_BACKOFF_STEPS = 3;

std::chrono::seconds whole_seconds(double seconds) {
  return std::chrono::seconds(static_cast<long long>(std::trunc(seconds)));
}

// A report spread; one stored by an earlier build may be anything.
double setting_seconds(const HoldraConfig& config, const char* key, double fallback) {
  const auto seconds = clamped_seconds(config.inventory_value(key), 0, MAXIMUM_SERVER_INTERVAL);
  return seconds ? static_cast<double>(*seconds) : fallback;
}

}  // namespace

SystemRandom::SystemRandom() : engine_(std::random_device{}()) {}

double SystemRandom::uniform() { return unit_(engine_); }

InventoryTimingStrategy::InventoryTimingStrategy(HoldraConfig& config, Logger& log, const Clock& clock,
                                                 RandomSource& random)
    : config_(config), log_(log), clock_(clock), random_(random), next_(config.next_report()) {}

InventoryTimingStrategy::time_point InventoryTimingStrategy::save_and_output_next_report(time_point next) {
  next_ = next;
  config_.set_next_report(next);
  log_.info("Next inventory set to {}", get_fmt_datetime(next));
  return next;
}

void InventoryTimingStrategy::set_last_inventory_timestamp(time_point t) {
  last_ = t;
  config_.set_last_report(t);
}

InventoryTimingStrategy::time_point InventoryTimingStrategy::set_next_inventory_timestamp(
    const std::optional<std::string>& timings_version, std::optional<time_point> starting_time, bool first_report,
    bool restart) {
  log_.info("Setting next inventory time");
  const time_point now = clock_.now();
  const time_point base = starting_time ? *starting_time : last_ ? *last_ : now;

  if (failed_retries_ > 0) {
    log_.info("Taking retries into time consideration");
    const int k = std::min(failed_retries_, MAX_BACKOFF_STEPS);
    const double m = static_cast<double>(1 << (k - 1));
    const double failed = setting_seconds(config_, "max_random_time_failed_report", 600);
    return save_and_output_next_report(now + whole_seconds(failed * m) +
                                       whole_seconds(random_.uniform() * failed * m / 2));
  }
  if (first_report) {
    log_.info("Taking it being the first report into consideration. We set the next time now");
    return save_and_output_next_report(now - std::chrono::seconds(1));
  }
  const bool version_changed = timings_version != std::optional<std::string>(config_.agent_version());
  if (restart || version_changed) {
    if (restart) log_.info("There was some interruption. Taking that into consideration");
    if (version_changed) log_.info("Version has changed or there was no version before.");
    const double restart_spread = setting_seconds(config_, "max_random_time_restart_report", 1800);
    return save_and_output_next_report(base + whole_seconds(random_.uniform() * restart_spread));
  }
  log_.info("This is a common report for timing purposes");
  const double interval = config_.inventory_interval();
  const double extra = std::min(interval / 2, setting_seconds(config_, "max_random_time_normal_report", interval / 2));
  log_.debug("Interval is {} seconds, with a max of extra {} seconds", interval, extra);
  return save_and_output_next_report(base + whole_seconds(interval) + whole_seconds(random_.uniform() * extra));
}

}  // namespace holdra
