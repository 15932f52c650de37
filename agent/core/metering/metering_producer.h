#pragma once
// Background metering: a producer samples something every interval between two
// reports (which programs run, how loaded the computer is, which updates are
// installed) and keeps the results in JSON files under var/. The collectors
// read those files when a report is built, through short-lived instances of
// the same producer that are never started: the thread and the readers share
// the files, not memory, and one lock per kind (held by every instance of the
// kind in the process) keeps a reader from meeting a half-done update.
//
// The thread waits between samples on the agent's running flag and on its own
// stop flag: a stop of the agent, or the launcher switching this one kind off,
// ends the wait at once.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/runtime/thread_worker.h"

namespace holdra {

using json = nlohmann::ordered_json;

class HoldraConfig;

// What every producer works with.
struct MeteringContext {
  std::filesystem::path app_path;  // the files are under app_path/var
  Clock& clock;
  // The interval's source; none: the kind's default interval. The readers a
  // collector makes get it too, so that they judge recency as the thread does.
  const HoldraConfig* config = nullptr;
  // Whether a metering thread may still write the files: the waiting reads
  // wait only then. A one-shot command without a running service has none.
  bool producers_running = true;
};

// A producer's own running flag, made before the thread base that refers to it
// when no shared flag is given.
struct OwnRunningFlag {
  RunningFlag own_flag;
};

class BackgroundMeteringProducer : private OwnRunningFlag, public ThreadWorker {
 public:
  // Polling step of the waiting read.
  static constexpr std::chrono::seconds TIME_SLEEP_STEP_METERING{5};
  static constexpr int MINIMUM_METERING_INTERVAL = 300;

  using IntervalSetting = int (HoldraConfig::*)() const;

  // `kind` names the default thread name ("software" gives
  // "software-metering"); `name`, when it contains "-metering", is kept as
  // it is. `is_running` null: a flag of its own, clear (a reader).
  BackgroundMeteringProducer(std::string_view kind, const std::string& name, RunningFlag* is_running,
                             MeteringContext ctx, std::filesystem::path finished_json_filename,
                             IntervalSetting interval_setting, int default_interval, std::recursive_mutex& kind_lock,
                             std::optional<int> metering_interval = std::nullopt);

  // The thread name a producer of `kind` created with `name` runs under.
  static std::string thread_name(std::string_view kind, const std::string& name);

  // `interval` when given and non-zero; else the configured value, when a
  // configuration is known; else the current interval.
  void set_metering_interval(std::optional<int> interval = std::nullopt);
  int metering_interval() const { return metering_interval_; }

  // One sample.
  virtual void execute_metering() = 0;

  // The main file's content, read until it is non-empty or `time_to_wake_up`
  // has passed (one read every TIME_SLEEP_STEP_METERING; read once when no
  // producer runs); an empty map when nothing came. Each producer refines it
  // under the same name.
  json get_metering(std::chrono::seconds time_to_wake_up = std::chrono::seconds(10));
  // The main file's "last_metering", or null.
  json get_last_metering();

  const std::filesystem::path& finished_json_filename() const { return finished_json_filename_; }
  static std::filesystem::path get_data_metering_error_log_file_path(const std::filesystem::path& app_path);
  static bool data_metering_error_log_file_path_exist(const std::filesystem::path& app_path);

  // Ends this producer's thread while the agent runs on: its wait ends at once.
  void request_stop() override;
  bool metering_running() const { return metering_running_; }

 protected:
  void body() override;

  // Under the kind's lock: JSON read with backup, without rotation; an empty
  // map when nothing could be read.
  json get_file_data(const std::filesystem::path& path) const;
  // The same read for a file that need not hold a map; nothing when it could
  // not be read.
  std::optional<json> get_file_value(const std::filesystem::path& path) const;
  // Under the kind's lock: JSON write with backup, without rotation. Throws
  // FileError.
  void set_file_data(const std::filesystem::path& path, const json& data) const;
  std::filesystem::path var_path(std::string_view file_name) const;
  std::string now_stamp() const;

  MeteringContext ctx_;
  std::recursive_mutex& kind_lock_;

 private:
  std::filesystem::path finished_json_filename_;
  IntervalSetting interval_setting_;
  int default_interval_;
  std::atomic<int> metering_interval_;
  std::atomic<bool> metering_running_{true};
};

// Throws HoldraError when a producer that must sample has no sampling operation.
void check_process_manager(bool present);

}  // namespace holdra
