#pragma once
// The software category on Windows: installed programs from the registry,
// startup programs with their approval state, services (WMI's list completed
// by the service manager's), and what the background metering threads stored
// under var/ since the last report. The service and connection queries here
// serve the status collector and the doctor as well.
//
// Service-manager words (service_info, service_list): "status" is one of
// "running", "stopped", "start_pending", "stop_pending", "continue_pending",
// "pause_pending", "paused"; "start_type" one of "automatic", "manual",
// "disabled", "boot", "system". WMI's own words (Running, Auto, OK) stay in
// the WMI records.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"
#include "core/base/value_guard.h"
#include "core/inventory/collector.h"
#include "core/metering/metering_producer.h"
#include "windows/registry.h"
#include "windows/wmi.h"

namespace holdra {

using json = nlohmann::ordered_json;

// Win32_Service property to the key of the services list, in this order.
extern const json SERVICES_WMI_MAP_FIELDS;
extern const json STARTUP_PROGRAMS_WMI_FIELDS;

// An InstallDate value as "install_date": text whose first eight characters
// read as year, month and day ("%Y%m%d"; a month or day may have one digit,
// "2023415" is 2023-04-15) gives "%Y-%m-%d", other text "", anything that is
// not text (missing included) null.
json parse_install_date(const json& value);

// The program map of one installed-program entry of the registry, or null when
// the entry has no display name.
json program_of(const json& entry);

// The merged service list: WMI's entries, then the service manager's that WMI
// did not show (same name and same path or process identifier counts as
// shown). Either list alone when the other is empty; WMI's when both hold the
// same names in the same order.
json merge_services(json wmi_services, const json& manager_services);

// The services and connections as Windows reports them.
class WindowsServices {
 public:
  explicit WindowsServices(SystemCalls& sys);

  // Guarded: an empty list on failure.
  json get_all_services() const;
  json get_services_wmi(bool formatted = true) const;
  json get_services_manager() const;
  // An empty map, with a warning, when the service is missing or cannot be read.
  json get_service_info(const std::string& name) const;
  // Guarded: one map per TCP and UDP endpoint of IPv4 and IPv6.
  json get_netstat() const;

 private:
  SystemCalls& routed_;
  WindowsCalls sys_;
  Wmi wmi_;
  ValueGuard guard_;
};

class WindowsSoftwareCollector : public SoftwareCollector {
 public:
  // `metering` locates the files of the metering threads (its config may be null).
  WindowsSoftwareCollector(SystemCalls& sys, MeteringContext metering, json extra_data = json::object());

  void inv_data_status();
  void inv_metering();
  void inv_resource_metering();
  void inv_services();
  void inv_startup_programs();
  void inv_suites();
  void inv_updates();

 protected:
  void _inv_programs() override;

 private:
  SystemCalls& routed_;
  Wmi wmi_;
  RegistryInfo registry_;
  WindowsServices services_;
  MeteringContext metering_;
  ValueGuard guard_;
};

}  // namespace holdra
