#pragma once
// Software metering: every interval the producer lists the running programs
// and turns appearances and disappearances into usage intervals (program,
// start, end, version) that go up with the next report.
//
//   var/in_process_sm.json  {"last_metering": stamp, "processes": {key: {"start_date", "version"}}}
//   var/finished_sm.json    {"last_metering": stamp, "processes_intervals": [interval, ...]}
//
// An interval is {"program_name", "start_date", "end_date", "version"}; the
// finished list is kept newest end first, at most MAX_SIZE_FINISHED_LIST long.
// A program key is the executable's full path (Windows) or the application's
// name (macOS).

#include <functional>
#include <optional>
#include <string>

#include "core/metering/metering_producer.h"

namespace holdra {

// A list of [program key, version or null] pairs. Throws when the list cannot
// be taken.
using SoftwareSampler = std::function<json()>;

class SoftwareMeteringProducer : public BackgroundMeteringProducer {
 public:
  static constexpr int MAX_TIMES_CONSIDERED = 3;
  static constexpr int MAX_SIZE_FINISHED_LIST = 5000;
  static constexpr std::string_view IN_PROCESS_FILE = "in_process_sm.json";
  static constexpr std::string_view FINISHED_FILE = "finished_sm.json";

  SoftwareMeteringProducer(SoftwareSampler process_manager, MeteringContext ctx, RunningFlag* is_running = nullptr,
                           const std::string& name = "software", std::optional<int> metering_interval = std::nullopt);

  void execute_metering() override;

  // At report time: the finished intervals, then one interval for each program
  // still running, ending now (or one second after the last sample when
  // metering has not run recently); the running programs then count from now.
  json get_metering(std::chrono::seconds time_to_wake_up = std::chrono::seconds(10));

  // After an accepted report: the finished intervals that report carried are
  // dropped. Those a sample added after the report was read stay for the next
  // one; without a read in this process the whole file goes.
  void remove_finished_file();

  std::filesystem::path in_process_json_filename() const { return var_path(IN_PROCESS_FILE); }

 private:
  // Whether the last sample (the in-process file's stamp) lies within
  // MAX_TIMES_CONSIDERED intervals of `now`.
  bool running_recently(const json& in_process, Clock::wall_time now) const;

  SoftwareSampler process_manager_;
};

// The closing time of programs that were running when metering last ran:
// one second after that sample. Nothing when the stamp does not parse.
std::optional<std::string> closing_stamp_after(const json& last_metering);

// The intervals sorted newest end first, at most `limit` of them.
json newest_intervals(json intervals, std::size_t limit);

}  // namespace holdra
