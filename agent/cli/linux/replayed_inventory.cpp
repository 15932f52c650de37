#include "cli/linux/replayed_inventory.h"

#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/recorder/recorded_system_calls.h"
#include "core/recorder/remocker.h"
#include "core/recorder/stored_error.h"
#include "linux/linux_inventory.h"
#include "osx/osx_inventory.h"
#include "windows/windows_agent.h"
#include "windows/windows_recording.h"

namespace holdra {

namespace {

// What a recording lacks is not asked of this computer.
class NoSystem : public SystemCalls {
 public:
  explicit NoSystem(std::string platform) : platform_(std::move(platform)) {}
  std::string platform() const override { return platform_; }
  json call(std::string_view operation, const json&, const json&) override {
    throw ReplayError(fmt::format("{} is not in the recording", operation));
  }

 private:
  std::string platform_;
};

using InventoryMaker = std::unique_ptr<Inventory> (*)(SystemCalls& sys, InventorySettings settings);

// The platforms whose documents can be replayed here, by name.
const std::map<std::string, InventoryMaker, std::less<>>& replayable_platforms() {
  static const std::map<std::string, InventoryMaker, std::less<>> table = {
      {"linux", [](SystemCalls& sys, InventorySettings settings) -> std::unique_ptr<Inventory> {
         return std::make_unique<LinuxInventory>(sys, std::move(settings));
       }},
      {"darwin", [](SystemCalls& sys, InventorySettings settings) -> std::unique_ptr<Inventory> {
         // The recording answers whole pipelines: no memo above it.
         return std::make_unique<OSXInventory>(sys, std::move(settings), false);
       }},
      {"windows", [](SystemCalls& sys, InventorySettings settings) -> std::unique_ptr<Inventory> {
         return std::make_unique<WindowsInventory>(sys, std::move(settings));
       }},
  };
  return table;
}

// The platform's inventory over the recording, which it owns: one record file,
// or for Windows also the pattern of a --remocker run (its three layer files).
class ReplayedInventory : public Inventory {
 public:
  ReplayedInventory(const std::string& platform, const std::string& recording, InventorySettings settings,
                    InventoryMaker make)
      : Inventory(settings), none_(platform) {
    RemockerCfg* sources = nullptr;
    if (platform == WINDOWS_PLATFORM && !std::filesystem::is_regular_file(recording)) {
      auto layers = std::make_unique<WindowsRecordings>(none_);
      layers->replay_from(recording);
      sources = &layers->points();
      replayed_ = std::move(layers);
    } else {
      cfg_.set_replay_from(recording);
      sources = &cfg_;
      replayed_ = std::make_unique<RecordedSystemCalls>(none_, cfg_);
    }
    if (replayed_->platform() != platform)
      throw UsageError(fmt::format("{} holds calls of {}, not {}", recording, replayed_->platform(), platform));
    settings.sources = recorded_status_sources(std::move(settings.sources), *sources);
    inner_ = make(*replayed_, std::move(settings));
  }

  DataCollector generate() override { return inner_->generate(); }

 private:
  RemockerCfg cfg_;
  NoSystem none_;
  std::unique_ptr<SystemCalls> replayed_;
  std::unique_ptr<Inventory> inner_;
};

}  // namespace

std::unique_ptr<Inventory> replayed_inventory_from_environment(const InventorySettings& settings) {
  const char* value = std::getenv(REPLAY_INVENTORY_VARIABLE);
  if (value == nullptr || *value == '\0') return nullptr;
  const std::string text(value);
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw UsageError(fmt::format("{} must be <platform>:<recording>, not {}", REPLAY_INVENTORY_VARIABLE, text));
  const std::string platform = text.substr(0, colon);
  const auto found = replayable_platforms().find(platform);
  if (found == replayable_platforms().end())
    throw UsageError(fmt::format("{}: no inventory of {} can be replayed here", REPLAY_INVENTORY_VARIABLE, platform));
  return std::make_unique<ReplayedInventory>(platform, text.substr(colon + 1), settings, found->second);
}

}  // namespace holdra
