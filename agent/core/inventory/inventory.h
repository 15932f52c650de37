#pragma once
// The platform inventory: which collectors make the document, in which order.
// The report cycle (generate, write, pack, upload, apply the answer) builds on
// it; the one-shot commands (-j, --remocker) use the generation alone.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/inventory/collector.h"

namespace holdra {

using json = nlohmann::ordered_json;

class Clock;
class HoldraConfig;
class RemockerCfg;

struct InventorySettings {
  std::filesystem::path app_path;  // installation directory (VERSION, var/)
  std::string version;             // the running agent's version
  const HoldraConfig* config = nullptr;
  // The document of the -j and --remocker commands: no agent section.
  bool stand_alone = false;
  const Clock* clock = nullptr;  // the real clock when null
  StatusSources sources;
};

class Inventory {
 public:
  explicit Inventory(InventorySettings settings);
  virtual ~Inventory() = default;
  Inventory(const Inventory&) = delete;
  Inventory& operator=(const Inventory&) = delete;

  // The document builder with every collector run. Throws what a collector throws.
  virtual DataCollector generate() = 0;
  // Whether the computer has been up long enough to report (Windows waits after
  // a wake-up); true elsewhere.
  virtual bool is_system_awake() { return true; }

  const InventorySettings& settings() const { return settings_; }

 protected:
  // An empty document for `platform` with the header (and agent section unless
  // stand-alone).
  DataCollector new_document(const std::string& platform) const;
  const Clock& clock() const;

  InventorySettings settings_;
};

// The status sources routed through a recorder configuration, so that a
// recording also holds the public address and the time zone and a replay
// reproduces them: "<platform>.network.public_ip" and "<platform>.host.timezone".
StatusSources recorded_status_sources(StatusSources real, RemockerCfg& cfg);

}  // namespace holdra
