#include "core/metering/resource_metering.h"

#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"

namespace holdra {

namespace {

std::recursive_mutex& resource_lock() {
  static std::recursive_mutex lock;
  return lock;
}

bool usable_sample(const json& sample) {
  if (!sample.is_object()) return false;
  const auto stamp = sample.find("datetime");
  const auto resource = sample.find("resource");
  return stamp != sample.end() && stamp->is_string() && resource != sample.end() && resource->is_object() &&
         !resource->empty();
}

}  // namespace

json hour_record(const json& samples, const std::string& hour) {
  json sums = json::object();
  json counts = json::object();
  for (const auto& sample : samples) {
    const json resource = sample.is_object() ? sample.value("resource", json::object()) : json::object();
    if (!resource.is_object()) continue;
    for (const auto& [name, value] : resource.items()) {
      if (!value.is_number() || value.get<double>() == 0.0) continue;
      sums[name] = sums.value(name, 0.0) + value.get<double>();
      counts[name] = counts.value(name, 0) + 1;
    }
  }
  const bool summed = !sums.empty() && !counts.empty();
  return json{{"samples", samples},
              {"datetime_by_hour", hour},
              {"sum_resource", std::move(sums)},
              {"count_resource", summed ? std::move(counts) : json()}};
}

ResourceMeteringProducer::ResourceMeteringProducer(ResourceSampler process_manager, MeteringContext ctx,
                                                   RunningFlag* is_running, const std::string& name,
                                                   std::optional<int> metering_interval)
    : BackgroundMeteringProducer("resource", name, is_running, ctx, ctx.app_path / "var" / MAIN_FILE,
                                 &HoldraConfig::resource_metering_interval, MINIMUM_RESOURCE_METERING_INTERVAL,
                                 resource_lock(), metering_interval),
      process_manager_(std::move(process_manager)) {}

void ResourceMeteringProducer::execute_metering() {
  check_process_manager(static_cast<bool>(process_manager_));
  std::lock_guard lock(kind_lock_);
  const std::string now = now_stamp();
  json data = get_file_data(finished_json_filename());
  if (data.empty()) data = json{{"last_metering", now}, {"first_metering", now}, {"samples", json::array()}};
  if (!data.contains("samples") || !data["samples"].is_array()) data["samples"] = json::array();

  json resource;
  const auto error_log = get_data_metering_error_log_file_path(ctx_.app_path);
  const bool had_error_log = data_metering_error_log_file_path_exist(ctx_.app_path);
  try {
    std::optional<WarningConsoleLogging> capture;
    try {
      capture.emplace(error_log);
    } catch (const std::exception& e) {
      log_.error("Cannot capture the sampler's warnings: {}", e.what());
    }
    resource = process_manager_();
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to get resources", e);
    resource = nullptr;
  }
  // A sample without warnings leaves no empty log to send with the report.
  std::error_code ec;
  if (!had_error_log && std::filesystem::is_regular_file(error_log, ec) && std::filesystem::file_size(error_log, ec) == 0)
    std::filesystem::remove(error_log, ec);
  if (resource.is_null()) return;
  if (!data["samples"].empty() && (!resource.is_object() || resource.empty())) {
    log_.warning("Failed to process metering");
    return;
  }
  try {
    data["samples"].push_back(json{{"datetime", now}, {"resource", resource}});
    data["last_metering"] = now;
    set_file_data(finished_json_filename(), data);
    calculate_avg_metering(data);
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to write resource_metering.json", e);
  }
}

void ResourceMeteringProducer::calculate_avg_metering(json& data) {
  std::lock_guard lock(kind_lock_);
  const json first = data.value("first_metering", json());
  const json last = data.value("last_metering", json());
  const json samples = data.value("samples", json::array());
  if (!first.is_string() || !last.is_string() || !samples.is_array() || samples.empty()) return;
  json in_hour = json::array();
  json later = json::array();
  WallTime hour;
  try {
    hour = get_this_hour(format_str_to_datetime(first.get<std::string>()));
    if (format_str_to_datetime(last.get<std::string>()) <= hour + std::chrono::hours(1)) return;
    for (const auto& sample : samples) {
      if (!usable_sample(sample)) continue;
      const auto stamp = format_str_to_datetime(sample["datetime"].get<std::string>());
      (get_this_hour(stamp) <= hour ? in_hour : later).push_back(sample);
    }
  } catch (const DateFormatError&) {
    log_.error("Incorrect datetime format");
    return;
  }
  // Every sample of a later hour stays for its own record (one taken exactly
  // at the turn of the hour among them), the oldest of them first.
  data["first_metering"] = later.empty() ? last : later.front()["datetime"];
  data["samples"] = std::move(later);
  const json record = hour_record(in_hour, get_fmt_datetime(hour));
  set_file_data(finished_json_filename(), data);
  const auto stored = get_file_value(history_json_filename());
  json history = stored && stored->is_array() ? *stored : json::array();
  history.push_back(record);
  set_file_data(history_json_filename(), history);
}

json ResourceMeteringProducer::get_metering_history_info(bool remove_old) {
  std::lock_guard lock(kind_lock_);
  const auto stored = get_file_value(history_json_filename());
  if (!stored) return json::object();
  const json history = stored->is_array() ? *stored : json::array();
  if (remove_old) set_file_data(history_json_filename(), json::array());
  return history;
}

json ResourceMeteringProducer::get_metering_info() {
  const json data = get_file_data(finished_json_filename());
  const std::string now = now_stamp();
  return json{{"last_metering", data.value("last_metering", json(now))},
              {"first_metering", data.value("first_metering", json(now))}};
}

}  // namespace holdra
