#include "core/metering/updates_metering.h"

#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/logger.h"

namespace holdra {

namespace {

std::recursive_mutex& updates_lock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace

UpdatesMeteringProducer::UpdatesMeteringProducer(UpdatesSampler process_manager, MeteringContext ctx,
                                                 RunningFlag* is_running, const std::string& name,
                                                 std::optional<int> metering_interval)
    : BackgroundMeteringProducer("updates", name, is_running, ctx, ctx.app_path / "var" / MAIN_FILE,
                                 &HoldraConfig::update_metering_interval, MINIMUM_UPDATE_METERING_INTERVAL,
                                 updates_lock(), metering_interval),
      process_manager_(std::move(process_manager)) {}

void UpdatesMeteringProducer::execute_metering() {
  check_process_manager(static_cast<bool>(process_manager_));
  const std::string now = now_stamp();
  std::pair<json, json> sample;
  try {
    sample = process_manager_();
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to get the updates and updates sources list", e);
    return;
  }
  // The search can take minutes: the lock is held for the merge and the write only.
  std::lock_guard lock(kind_lock_);
  json data = get_file_data(finished_json_filename());
  const auto held = data.find("updates");
  const bool had_updates = held != data.end() && held->is_array() && !held->empty();
  const bool found = sample.first.is_array() && !sample.first.empty();
  if (had_updates && !found) {
    log_.warning("Failed to save updates, we leave those we found before");
    return;
  }
  data["updates"] = sample.first.is_array() ? sample.first : json::array();
  data["updates_sources"] = sample.second.is_object() ? sample.second : json::object();
  data["last_metering"] = now;
  try {
    set_file_data(finished_json_filename(), data);
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to write last_updates.json", e);
  }
}

json UpdatesMeteringProducer::get_metering(std::chrono::seconds time_to_wake_up) {
  const json data = BackgroundMeteringProducer::get_metering(time_to_wake_up);
  const auto updates = data.find("updates");
  const auto sources = data.find("updates_sources");
  return json{{"updates", updates != data.end() && updates->is_array() ? *updates : json::array()},
              {"updates_sources", sources != data.end() && sources->is_object() ? *sources : json::object()}};
}

}  // namespace holdra
