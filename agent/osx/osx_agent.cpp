#include "osx/osx_agent.h"

#include "osx/hardware_collector.h"
#include "osx/osx_inventory.h"
#include "osx/software_collector.h"

namespace holdra {

std::string OsxIdentitySource::manufacturer() {
  const json maker = get_computer_manufacturer(OsxTools(calls_));
  return maker.is_string() ? maker.get<std::string>() : "";
}

std::string OsxIdentitySource::model() {
  const json model = get_computer_model(OsxTools(calls_));
  return model.is_string() ? model.get<std::string>() : "";
}

MeteringSamplers osx_metering_samplers(const OsxTools& tools) {
  MeteringSamplers samplers;
  samplers.software = [tools] { return get_software_in_execution(tools); };
  return samplers;
}

void run_osx_agent(AgentParts parts, SystemCalls& sys, const std::string& log_name) {
  const MeteringContext metering{parts.app_path, parts.clock, &parts.config};
  parts.metering = metering_thread_kinds(osx_metering_samplers(OsxTools(sys)), metering);
  parts.report_accepted = drop_reported_intervals(metering);
  OSXInventory inventory(sys, service_inventory_settings(parts));
  run_service_agent(parts, inventory, nullptr, log_name);
}

}  // namespace holdra
