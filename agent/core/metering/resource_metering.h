#pragma once
// Resource metering: every interval a sample of the processor, disk and memory
// load ({"datetime": stamp, "resource": {"cpu", "disk", "ram"}}, each a
// percentage or null), rolled up per clock hour into sums and counts.
//
//   var/resource_metering.json          {"last_metering", "first_metering", "samples": [...]}
//   var/resource_metering_history.json  [{"samples", "datetime_by_hour", "sum_resource",
//                                         "count_resource"}, ...] oldest first
//
// Warnings logged while a sample is taken go to var/data_metering_error.log,
// which travels with the next report.

#include <functional>
#include <optional>
#include <string>

#include "core/metering/metering_producer.h"

namespace holdra {

// {"cpu", "disk", "ram"}, each a number or null; an empty map when nothing
// could be sampled. Throws on failure.
using ResourceSampler = std::function<json()>;

class ResourceMeteringProducer : public BackgroundMeteringProducer {
 public:
  static constexpr std::string_view MAIN_FILE = "resource_metering.json";
  static constexpr std::string_view HISTORY_FILE = "resource_metering_history.json";

  ResourceMeteringProducer(ResourceSampler process_manager, MeteringContext ctx, RunningFlag* is_running = nullptr,
                           const std::string& name = "resource", std::optional<int> metering_interval = std::nullopt);

  void execute_metering() override;

  // Rolls the samples of the hour of `first_metering` up into one history
  // record once a sample of a later hour exists; the samples of later hours
  // stay. Writes both files when it does.
  void calculate_avg_metering(json& data);

  // The hourly records; with `remove_old` the history is emptied in the same
  // locked step. An empty object when there is no history file.
  json get_metering_history_info(bool remove_old);
  // {"last_metering", "first_metering"} of the main file (both now without one).
  json get_metering_info();

  std::filesystem::path history_json_filename() const { return var_path(HISTORY_FILE); }

 private:
  ResourceSampler process_manager_;
};

// The hourly record of the samples of hour `hour` (a stamp): sums and counts of
// the non-null, non-zero values; "count_resource" null when nothing was summed.
json hour_record(const json& samples, const std::string& hour);

}  // namespace holdra
