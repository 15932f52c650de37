#include "windows/windows_agent.h"

#include "core/base/clock.h"
#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/system_calls.h"
#include "core/runtime/service_agent.h"
#include "windows/hardware_collector.h"
#include "windows/metering_samplers.h"
#include "windows/software_collector.h"
#include "windows/status_collector.h"
#include "windows/wmi.h"

namespace holdra {

WindowsInventory::WindowsInventory(SystemCalls& sys, InventorySettings settings, Clock* waits)
    : Inventory(std::move(settings)), sys_(sys), waits_(waits != nullptr ? *waits : real_clock()) {}

DataCollector WindowsInventory::generate() {
  get_logger("inventory")->info("Generating Windows inventory ...");
  // The operating-system category does not exist yet: a stand-alone document
  // (-j, --remocker) shows the others; a report is not sent without it.
  if (!settings().stand_alone) throw CollectorsMissingError("The Windows collectors are not part of this build");
  Wmi(sys_).raise_when_wmi_is_not_working();
  DataCollector document = new_document(sys_.platform());
  WindowsHardwareCollector hardware(sys_);
  document.add_collector(hardware);
  WindowsSoftwareCollector software(sys_, MeteringContext{settings().app_path, waits_, settings().config});
  document.add_collector(software);
  WindowsStatusCollector status(sys_, settings().config, settings().stand_alone, settings().sources, clock());
  document.add_collector(status);
  return document;
}

bool WindowsInventory::is_system_awake() {
  try {
    WindowsStatusCollector status(sys_, settings().config, settings().stand_alone, settings().sources, clock());
    status.inv_uptime();
    const json uptime = status.data().value("uptime", json());
    if (!uptime.is_number_integer()) throw HoldraError("The uptime is not an integer: " + uptime.dump());
    return uptime.get<std::int64_t>() >= SECONDS_TO_AWAKE;
  } catch (const std::exception& e) {
    get_logger("inventory")->log(LogLevel::ERROR, "Failed to get the system uptime", e);
    return true;
  }
}

void run_windows_agent(const AgentParts& parts, SystemCalls& sys, const std::string& log_name) {
  WindowsInventory inventory(sys, service_inventory_settings(parts), &parts.clock);
  AgentParts metered = parts;
  const MeteringContext ctx{parts.app_path, parts.clock, &parts.config};
  metered.metering = metering_thread_kinds(windows_metering_samplers(sys), ctx);
  metered.report_accepted = drop_reported_intervals(ctx);
  run_service_agent(metered, inventory, nullptr, log_name);
}

}  // namespace holdra
