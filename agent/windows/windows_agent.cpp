#include "windows/windows_agent.h"

#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/system_calls.h"
#include "core/runtime/service_agent.h"

namespace holdra {

WindowsInventory::WindowsInventory(SystemCalls& sys, InventorySettings settings)
    : Inventory(std::move(settings)), sys_(sys) {}

DataCollector WindowsInventory::generate() {
  get_logger("inventory")->info("Generating Windows inventory ...");
  throw CollectorsMissingError("The Windows collectors are not part of this build");
}

void run_windows_agent(WindowsAgentParts parts, SystemCalls& sys, const std::string& log_name) {
  InventorySettings settings;
  settings.app_path = parts.app_path;
  settings.version = parts.version;
  settings.config = &parts.config;
  settings.clock = &parts.clock;
  settings.sources = host_status_sources(parts.clock);
  settings.api = &parts.api;
  WindowsInventory inventory(sys, std::move(settings));
  run_service_agent(ServiceAgentParts{parts.config, parts.api, inventory, parts.app_path, parts.version, parts.clock,
                                      parts.signals, parts.updater},
                    log_name);
}

}  // namespace holdra
