#include "windows/windows_agent.h"

#include "core/base/clock.h"
#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/system_calls.h"
#include "core/runtime/service_agent.h"
#include "windows/hardware_collector.h"
#include "windows/metering_samplers.h"
#include "windows/os_collector.h"
#include "windows/software_collector.h"
#include "windows/status_collector.h"
#include "windows/wmi.h"

namespace holdra {

WindowsInventory::WindowsInventory(SystemCalls& sys, InventorySettings settings, Clock* waits)
    : Inventory(std::move(settings)), sys_(sys), waits_(waits != nullptr ? *waits : real_clock()) {}

DataCollector WindowsInventory::generate() {
  Logger& log = *get_logger("inventory");
  log.info("Generating Windows inventory...");
  try {
    if (!Wmi(sys_).is_working()) throw WMIexception("WMI is not working.");
    DataCollector document = new_document(sys_.platform());
    WindowsHardwareCollector hardware(sys_);
    document.add_collector(hardware);
    WindowsStatusCollector status(sys_, settings().config, settings().stand_alone, settings().sources, clock());
    document.add_collector(status);
    WindowsSoftwareCollector software(sys_, MeteringContext{settings().app_path, waits_, settings().config,
                                                            settings().metering_producers_running});
    document.add_collector(software);
    const json logged_users = status.data().value("logged_users_full_info", json::object());
    WindowsOSCollector operating_system(sys_, settings().config,
                                        json{{"status", {{"logged_users_full_info", logged_users}}}});
    document.add_collector(operating_system);
    log.info("Inventory generated successfully!");
    return document;
  } catch (const std::exception& e) {
    log.error("Could not get system info: {}", e.what());
    throw;
  }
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
