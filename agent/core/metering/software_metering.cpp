#include "core/metering/software_metering.h"

#include <algorithm>
#include <map>

#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"

namespace holdra {

namespace {

std::recursive_mutex& software_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// The finished file's stamp when the last report read it (under the software
// lock): the intervals up to it went up with that report.
std::optional<std::string>& reported_until() {
  static std::optional<std::string> stamp;
  return stamp;
}

constexpr const char* NOT_RUNNING_RECENTLY =
    "Metering has not been running recently. In process processes will be considered closed.";

json interval(const std::string& program, const json& start, const std::string& end, const json& version) {
  return json{{"program_name", program}, {"start_date", start}, {"end_date", end}, {"version", version}};
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A file's member of the expected type; a damaged member reads as empty.
json member(const json& data, const char* key, const json& empty) {
  auto it = data.find(key);
  if (it == data.end() || it->type() != empty.type()) return empty;
  return *it;
}

// The running programs of an in-process file; entries that are not objects
// (a damaged file) are left out.
json running_programs(const json& in_process) {
  const json stored = member(in_process, "processes", json::object());
  json running = json::object();
  for (const auto& [key, info] : stored.items())
    if (info.is_object()) running[key] = info;
  return running;
}

}  // namespace

std::optional<std::string> closing_stamp_after(const json& last_metering) {
  if (!last_metering.is_string()) return std::nullopt;
  try {
    return get_fmt_datetime(format_str_to_datetime(last_metering.get<std::string>()) + std::chrono::seconds(1));
  } catch (const DateFormatError&) {
    return std::nullopt;
  }
}

json newest_intervals(json intervals, std::size_t limit) {
  if (!intervals.is_array()) return json::array();
  std::vector<json> list(intervals.begin(), intervals.end());
  std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
    return text_of(a.is_object() ? a.value("end_date", json()) : json()) >
           text_of(b.is_object() ? b.value("end_date", json()) : json());
  });
  if (list.size() > limit) list.resize(limit);
  json out = json::array();
  for (auto& entry : list) out.push_back(std::move(entry));
  return out;
}

SoftwareMeteringProducer::SoftwareMeteringProducer(SoftwareSampler process_manager, MeteringContext ctx,
                                                   RunningFlag* is_running, const std::string& name,
                                                   std::optional<int> metering_interval)
    : BackgroundMeteringProducer("software", name, is_running, ctx, ctx.app_path / "var" / FINISHED_FILE,
                                 &HoldraConfig::metering_interval, MINIMUM_METERING_INTERVAL, software_lock(),
                                 metering_interval),
      process_manager_(std::move(process_manager)) {}

bool SoftwareMeteringProducer::running_recently(const json& in_process, Clock::wall_time now) const {
  const json last = in_process.value("last_metering", json());
  if (!last.is_string()) return false;
  try {
    return format_str_to_datetime(last.get<std::string>()) +
               std::chrono::seconds(static_cast<long long>(metering_interval()) * MAX_TIMES_CONSIDERED) >
           now;
  } catch (const DateFormatError&) {
    return false;
  }
}

void SoftwareMeteringProducer::execute_metering() {
  check_process_manager(static_cast<bool>(process_manager_));
  std::lock_guard lock(kind_lock_);
  const auto now_time = ctx_.clock.now();
  const std::string now = get_fmt_datetime(now_time);

  // Distinct programs of this sample, each with its version.
  std::map<std::string, json> sample;
  std::size_t found = 0;
  try {
    const json list = process_manager_();
    for (const auto& pair : list.is_array() ? list : json::array()) {
      if (!pair.is_array() || pair.size() != 2) continue;
      ++found;
      const std::string key = text_of(pair[0]);
      if (key.empty()) continue;
      sample[key] = pair[1].is_string() ? pair[1] : json();
    }
    log_.info("Found {} processes", found);
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to get the process list", e);
    sample.clear();
  }

  json in_process = get_file_data(in_process_json_filename());
  if (in_process.empty()) in_process = json{{"last_metering", now}, {"processes", json::object()}};
  json finished = get_file_data(finished_json_filename());
  if (finished.empty()) finished = json{{"last_metering", now}, {"processes_intervals", json::array()}};
  json running = running_programs(in_process);
  json intervals = member(finished, "processes_intervals", json::array());

  if (!running_recently(in_process, now_time)) {
    log_.log(LogLevel::INFO, NOT_RUNNING_RECENTLY);
    const std::string end = closing_stamp_after(in_process.value("last_metering", json())).value_or(now);
    for (const auto& [key, info] : running.items())
      intervals.push_back(interval(key, info.value("start_date", json()), end, info.value("version", json())));
    running = json::object();
  }

  json now_running = json::object();
  for (const auto& [key, version] : sample) {
    const auto previous = running.find(key);
    const json start = previous != running.end() && previous->is_object() ? previous->value("start_date", json(now))
                                                                           : json(now);
    now_running[key] = json{{"start_date", start}, {"version", version}};
  }
  for (const auto& [key, info] : running.items())
    if (!now_running.contains(key))
      intervals.push_back(interval(key, info.value("start_date", json()), now, info.value("version", json())));

  in_process["last_metering"] = now;
  in_process["processes"] = std::move(now_running);
  finished["processes_intervals"] = newest_intervals(std::move(intervals), MAX_SIZE_FINISHED_LIST);
  finished["last_metering"] = now;
  try {
    set_file_data(in_process_json_filename(), in_process);
    set_file_data(finished_json_filename(), finished);
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to write background metering files.", e);
  }
}

json SoftwareMeteringProducer::get_metering(std::chrono::seconds) {
  std::lock_guard lock(kind_lock_);
  json in_process = get_file_data(in_process_json_filename());
  if (in_process.empty()) return json::array();
  const json finished = get_file_data(finished_json_filename());
  json result = member(finished, "processes_intervals", json::array());
  reported_until() = text_of(finished.value("last_metering", json()));

  const auto now_time = ctx_.clock.now();
  const std::string now = get_fmt_datetime(now_time);
  const bool recent = running_recently(in_process, now_time);
  const std::string end =
      recent ? now : closing_stamp_after(in_process.value("last_metering", json())).value_or(now);
  json running = running_programs(in_process);
  for (auto& [key, info] : running.items()) {
    result.push_back(interval(key, info.value("start_date", json()), end, info.value("version", json())));
    info["start_date"] = now;
  }
  if (!recent) {
    log_.log(LogLevel::INFO, NOT_RUNNING_RECENTLY);
    running = json::object();
  }
  in_process["processes"] = std::move(running);
  try {
    set_file_data(in_process_json_filename(), in_process);
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to write background metering files.", e);
  }
  return result;
}

void SoftwareMeteringProducer::remove_finished_file() {
  std::lock_guard lock(kind_lock_);
  const auto path = finished_json_filename();
  auto remove_both = [&] {
    for (const auto& p : {path, std::filesystem::path(path.string() + ".bkp")}) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
      if (ec) log_.error("Cannot remove {}: {}", p.string(), ec.message());
    }
  };
  auto& until = reported_until();
  if (!until) {
    remove_both();
    return;
  }
  json finished = get_file_data(path);
  json later = json::array();
  for (const auto& entry : member(finished, "processes_intervals", json::array()))
    if (entry.is_object() && text_of(entry.value("end_date", json())) > *until) later.push_back(entry);
  until.reset();
  if (later.empty()) {
    remove_both();
    return;
  }
  finished["processes_intervals"] = std::move(later);
  try {
    set_file_data(path, finished);
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to write background metering files.", e);
  }
}

}  // namespace holdra
