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

void run_windows_agent(const AgentParts& parts, SystemCalls& sys, const std::string& log_name) {
  WindowsInventory inventory(sys, service_inventory_settings(parts));
  run_service_agent(parts, inventory, nullptr, log_name);
}

}  // namespace holdra
