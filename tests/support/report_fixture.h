#pragma once
// What the report-cycle and runtime tests share beside the scripted server of
// api_fakes.h: the report cycle's settings, and an inventory whose document
// holds only its header (no collector touches the system).

#include <filesystem>
#include <functional>
#include <string>

#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/inventory/inventory.h"
#include "core/server/holdraapi.h"
#include "support/api_fakes.h"

namespace holdra::testing {

inline InventorySettings cycle_settings(const std::filesystem::path& app_path, const std::string& version,
                                        HoldraConfig& config, Clock& clock, HoldraAPI& api) {
  InventorySettings settings;
  settings.app_path = app_path;
  settings.version = version;
  settings.config = &config;
  settings.clock = &clock;
  settings.api = &api;
  return settings;
}

class HeaderOnlyInventory : public Inventory {
 public:
  using Inventory::Inventory;
  std::function<void()> fail;  // when set, called instead of generating (it throws)
  DataCollector generate() override {
    if (fail) fail();
    return new_document("linux");
  }
};

}  // namespace holdra::testing
