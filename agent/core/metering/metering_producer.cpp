#include "core/metering/metering_producer.h"

#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"

namespace holdra {

std::string BackgroundMeteringProducer::thread_name(std::string_view kind, const std::string& name) {
  const std::string base = name.empty() ? std::string(kind) : name;
  if (base.find("-metering") != std::string::npos) return base;
  return base + "-metering";
}

BackgroundMeteringProducer::BackgroundMeteringProducer(std::string_view kind, const std::string& name,
                                                       RunningFlag* is_running, MeteringContext ctx,
                                                       std::filesystem::path finished_json_filename,
                                                       IntervalSetting interval_setting, int default_interval,
                                                       std::recursive_mutex& kind_lock,
                                                       std::optional<int> metering_interval)
    : ThreadWorker(thread_name(kind, name), is_running ? *is_running : own_flag),
      ctx_(std::move(ctx)),
      kind_lock_(kind_lock),
      finished_json_filename_(std::move(finished_json_filename)),
      interval_setting_(interval_setting),
      default_interval_(default_interval),
      metering_interval_(default_interval) {
  set_metering_interval(metering_interval);
}

void BackgroundMeteringProducer::set_metering_interval(std::optional<int> interval) {
  if (interval && *interval != 0) {
    metering_interval_ = *interval;
  } else if (ctx_.config && interval_setting_) {
    metering_interval_ = (ctx_.config->*interval_setting_)();
  } else if (metering_interval_ <= 0) {
    metering_interval_ = default_interval_ > 0 ? default_interval_ : MINIMUM_METERING_INTERVAL;
  }
}

void BackgroundMeteringProducer::request_stop() {
  metering_running_ = false;
  is_running_.poke();
}

void BackgroundMeteringProducer::body() {
  try {
    start_thread_logging();
  } catch (const std::exception& e) {
    log_.error("Cannot write the log file of this thread ({}); logging to the console only", e.what());
  }
  log_.info("Starting {} thread logging", name());
  while (is_running_ && metering_running_) {
    log_.debug("Running {}...", name());
    try {
      execute_metering();
    } catch (const std::exception& e) {
      log_.log(LogLevel::ERROR, "Exception while running " + name(), e);
    }
    const int interval = metering_interval_;
    log_.debug("Waiting {} s for the next loop of {}...", interval, name());
    if (!is_running_.pause_unless(ctx_.clock, std::chrono::seconds(interval), [this] { return !metering_running_; }))
      break;
    set_metering_interval();
  }
  log_.info("{} is not running anymore", name());
}

json BackgroundMeteringProducer::get_file_data(const std::filesystem::path& path) const {
  auto data = get_file_value(path);
  if (!data || !data->is_object()) return json::object();
  return *data;
}

std::optional<json> BackgroundMeteringProducer::get_file_value(const std::filesystem::path& path) const {
  if (path.empty()) throw HoldraError("No metering file given");
  std::lock_guard lock(kind_lock_);
  return read_json_file(path, false, true);
}

void BackgroundMeteringProducer::set_file_data(const std::filesystem::path& path, const json& data) const {
  if (path.empty()) throw HoldraError("No metering file given");
  std::lock_guard lock(kind_lock_);
  write_json_file(path, data, false, true);
}

std::filesystem::path BackgroundMeteringProducer::var_path(std::string_view file_name) const {
  return ctx_.app_path / "var" / file_name;
}

std::string BackgroundMeteringProducer::now_stamp() const { return get_fmt_datetime(ctx_.clock.now()); }

json BackgroundMeteringProducer::get_metering(std::chrono::seconds time_to_wake_up) {
  if (finished_json_filename_.empty()) return json::object();
  const auto deadline = ctx_.clock.monotonic() + time_to_wake_up;
  json data = get_file_data(finished_json_filename_);
  // A read every step while another one fits before the deadline: 10 s read
  // twice, 30 s six times.
  while (data.empty() && ctx_.producers_running && ctx_.clock.monotonic() + TIME_SLEEP_STEP_METERING < deadline) {
    ctx_.clock.sleep_for(TIME_SLEEP_STEP_METERING);
    data = get_file_data(finished_json_filename_);
  }
  return data;
}

json BackgroundMeteringProducer::get_last_metering() {
  const json data = get_file_data(finished_json_filename_);
  return data.value("last_metering", json());
}

std::filesystem::path BackgroundMeteringProducer::get_data_metering_error_log_file_path(
    const std::filesystem::path& app_path) {
  return app_path / "var" / DATA_METERING_ERROR_LOG_FILE_NAME;
}

bool BackgroundMeteringProducer::data_metering_error_log_file_path_exist(const std::filesystem::path& app_path) {
  std::error_code ec;
  return std::filesystem::exists(get_data_metering_error_log_file_path(app_path), ec);
}

void check_process_manager(bool present) {
  if (!present)
    throw HoldraError(
        "process_manager is required to use this method. You can set it with method `set_process_manager()`");
}

}  // namespace holdra
