#pragma once
// Updates metering: every few hours the list of the operating system's
// updates, merged from the platform's sources, is kept in var/last_updates.json
// ({"updates": [...], "updates_sources": {...}, "last_metering": stamp}) for
// the next report and for --winupdates.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/metering/metering_producer.h"

namespace holdra {

// (update entries, source flags). Throws on failure.
using UpdatesSampler = std::function<std::pair<json, json>()>;

class UpdatesMeteringProducer : public BackgroundMeteringProducer {
 public:
  static constexpr std::string_view MAIN_FILE = "last_updates.json";

  UpdatesMeteringProducer(UpdatesSampler process_manager, MeteringContext ctx, RunningFlag* is_running = nullptr,
                          const std::string& name = "updates", std::optional<int> metering_interval = std::nullopt);

  void execute_metering() override;

  // The waiting read of the file, as {"updates": list (default empty),
  // "updates_sources": map (default empty)}.
  json get_metering(std::chrono::seconds time_to_wake_up = std::chrono::seconds(10));

 private:
  UpdatesSampler process_manager_;
};

}  // namespace holdra
