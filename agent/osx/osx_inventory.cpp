#include "osx/osx_inventory.h"

#include <memory>

#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "core/recorder/recorded_system_calls.h"
#include "core/recorder/remocker.h"
#include "osx/hardware_collector.h"
#include "osx/os_collector.h"
#include "osx/software_collector.h"
#include "osx/status_collector.h"

namespace holdra {

namespace {

Logger& inventory_log() { return *get_logger("inventory"); }

}  // namespace

OSXInventory::OSXInventory(SystemCalls& sys, InventorySettings settings, bool memoised, ToolEnvironment& environment)
    : Inventory(std::move(settings)), sys_(sys), memoised_(memoised), environment_(environment) {}

DataCollector OSXInventory::generate() {
  Logger& log = inventory_log();
  log.info("Generating OSX inventory ...");
  std::unique_ptr<OsxToolMemo> memo;
  if (memoised_) memo = std::make_unique<OsxToolMemo>(sys_);
  SystemCalls& sys = memo ? static_cast<SystemCalls&>(*memo) : sys_;
  const OsxTools tools(sys, environment_);
  try {
    DataCollector document = new_document(sys.platform());
    OSXHardwareCollector hardware(tools);
    document.add_collector(hardware);
    OSXStatusCollector status(tools, settings_.config, settings_.stand_alone, settings_.sources);
    document.add_collector(status);
    const MeteringContext metering{settings_.app_path, settings_.clock ? const_cast<Clock&>(*settings_.clock) : real_clock(),
                                   settings_.config};
    OSXSoftwareCollector software(tools, settings_.app_path, metering);
    document.add_collector(software);
    OSXOSCollector operating_system(tools);
    document.add_collector(operating_system);
    return document;
  } catch (const std::exception& e) {
    log.log(LogLevel::ERROR, "Could not get system info", e);
    throw;
  }
}

std::filesystem::path osx_mock_file(const std::string& mock_file_pattern) {
  return std::filesystem::path(mock_file_pattern + "_osx.mock");
}

json record_osx_inventory(SystemCalls& real, const std::string& mock_file_pattern,
                          const std::filesystem::path& out_file, InventorySettings settings) {
  RemockerCfg cfg;
  cfg.set_record_to(osx_mock_file(mock_file_pattern));
  cfg.set_platform(real.platform());  // the system recorded, whatever host records it
  OsxToolMemo memo(real);
  RecordedSystemCalls recorded(memo, cfg);
  settings.stand_alone = true;
  settings.sources = recorded_status_sources(std::move(settings.sources), cfg);
  OSXInventory inventory(recorded, std::move(settings), false);
  const DataCollector document = inventory.generate();
  cfg.flush_record();
  inventory_log().info("Saving collected data to {}", out_file.string());
  write_file_atomically(out_file, document.json_text());
  return document.document();
}

}  // namespace holdra
