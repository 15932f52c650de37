#include "linux/linux_inventory.h"

#include <optional>

#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "core/recorder/remocker.h"
#include "core/base/system_calls.h"
#include "core/recorder/recorded_system_calls.h"
#include "linux/hardware_collector.h"
#include "linux/os_collector.h"
#include "linux/software_collector.h"
#include "linux/status_collector.h"
#include "linux/tool_memo.h"
#include "linux/udev_batch.h"

namespace holdra {

namespace {

Logger& inventory_log() { return *get_logger("inventory"); }

}  // namespace

LinuxInventory::LinuxInventory(SystemCalls& sys, InventorySettings settings)
    : Inventory(std::move(settings)), sys_(sys) {}

DataCollector LinuxInventory::generate() {
  Logger& log = inventory_log();
  log.info("Generating Linux inventory ...");
  // On the host itself, udevadm runs once for every device (a recording run has
  // the batch below its recorder, a replay has no use for it); device-independent
  // listings run once per document.
  std::optional<UdevBatch> batch;
  if (dynamic_cast<HostSystemCalls*>(&sys_)) batch.emplace(sys_);
  LinuxToolMemo sys(batch ? static_cast<SystemCalls&>(*batch) : sys_);
  try {
    DataCollector document = new_document(sys.platform());
    LinuxHardwareCollector hardware(sys);
    document.add_collector(hardware);
    LinuxSoftwareCollector software(sys, settings_.app_path);
    document.add_collector(software);
    LinuxOSCollector operating_system(sys);
    document.add_collector(operating_system);
    // The status collector takes its default address from the hardware
    // collector's adapter records; it is given no configuration on Linux.
    LinuxStatusCollector status(sys, nullptr, settings_.stand_alone, settings_.sources,
                                [&hardware](const std::string& path) { return hardware.get_adapter_data(path); });
    document.add_collector(status);
    return document;
  } catch (const std::exception& e) {
    log.log(LogLevel::ERROR, "Could not get system info", e);
    throw;
  }
}

std::filesystem::path linux_mock_file(const std::string& mock_file_pattern) {
  return std::filesystem::path(mock_file_pattern + "_local.mock");
}

json record_linux_inventory(SystemCalls& real, const std::string& mock_file_pattern,
                            const std::filesystem::path& out_file, InventorySettings settings) {
  RemockerCfg cfg;
  cfg.set_record_to(linux_mock_file(mock_file_pattern));
  UdevBatch batch(real);
  RecordedSystemCalls recorded(batch, cfg);
  settings.stand_alone = true;
  settings.sources = recorded_status_sources(std::move(settings.sources), cfg);
  LinuxInventory inventory(recorded, std::move(settings));
  const DataCollector document = inventory.generate();
  cfg.flush_record();
  inventory_log().info("Saving collected data to {}", out_file.string());
  const std::string text = document.json_text();
  write_file_atomically(out_file, text);
  return document.document();
}

json replay_linux_inventory(SystemCalls& unreachable, const std::filesystem::path& mock_file,
                            InventorySettings settings) {
  RemockerCfg cfg;
  cfg.set_replay_from(mock_file);
  RecordedSystemCalls replayed(unreachable, cfg);
  settings.stand_alone = true;
  // Answered from the recording: the real sources are never asked.
  StatusSources never_asked{
      []() -> json { throw ReplayError("the public address was not recorded"); },
      []() -> std::pair<std::string, std::string> { throw ReplayError("the time zone was not recorded"); }};
  settings.sources = recorded_status_sources(std::move(never_asked), cfg);
  LinuxInventory inventory(replayed, std::move(settings));
  return inventory.generate().document();
}

}  // namespace holdra
