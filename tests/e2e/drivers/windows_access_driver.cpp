// Every query of the WMI and registry layers, each under the guard the
// collectors put around their probes, for the end-to-end tests:
//   windows_access_driver record RECORDING OUT   asks this Windows computer and records what it asked
//   windows_access_driver replay RECORDING OUT   answers the same queries from a recording, on any host
// OUT receives the answers as JSON (bytes with the recording's markers); a
// query whose guard lets WMIexception out gives {"WMIexception": text}.

#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "core/base/clock.h"
#include "core/base/host_files.h"
#include "core/base/identity.h"
#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "core/base/system_calls.h"
#include "core/base/text_utils.h"
#include "core/recorder/record_codec.h"
#include "core/recorder/recorded_system_calls.h"
#include "core/recorder/remocker.h"
#include "windows/hardware_collector.h"
#include "windows/registry.h"
#include "windows/software_collector.h"
#include "windows/status_collector.h"
#include "windows/system_queries.h"
#include "windows/wmi.h"

namespace holdra {
namespace {

json run_all(SystemCalls& sys) {
  const Wmi wmi(sys);
  const RegistryInfo registry(sys);
  const WinRegistry win_registry(sys);
  const ValueGuard guard = wmi.guard();
  GuardSpec any{{Kind::Null, Kind::Bool, Kind::Int, Kind::Float, Kind::Text, Kind::Bytes, Kind::List, Kind::Map}, true};
  json out = json::object();
  const auto probe = [&](const std::string& name, const std::function<json()>& query) {
    try {
      out[name] = guard.run(name, any, query);
    } catch (const WMIexception& e) {
      out[name] = json{{"WMIexception", e.what()}};
    }
  };

  probe("is_working", [&] { return json(wmi.is_working()); });
  probe("raise_when_wmi_is_not_working", [&] { return json(wmi.raise_when_wmi_is_not_working()); });
  for (const WmiClass& query :
       {wmi_classes::OperatingSystem, wmi_classes::SharedDrives, wmi_classes::StartupPrograms,
        wmi_classes::ComputerSystem, wmi_classes::ComputerSystemProduct, wmi_classes::Processors, wmi_classes::Bios,
        wmi_classes::BaseBoard, wmi_classes::SystemEnclosure, wmi_classes::Video, wmi_classes::Audio,
        wmi_classes::EncryptableVolume, wmi_classes::FloppyDrives, wmi_classes::PerfFormattedDataPerfDiskPhysicalDisk,
        wmi_classes::Printers, wmi_classes::RAM, wmi_classes::WindowsHotfixes})
    probe(std::string(query.query), [&] { return wmi.info(query); });
  // Services and devices: only what the collectors ask of them, to keep the
  // answer small.
  probe("Services", [&] { return wmi.info(wmi_classes::Services, json::array({"Name", "State", "StartMode"})); });
  probe("PnPEntities", [&] { return wmi.info(wmi_classes::PnPEntities, json::array({"Name", "PNPDeviceID"})); });
  probe("Monitors", [&] { return wmi.monitors(json::array({"Name", "PNPDeviceID"})); });
  probe("Storage", [&] { return wmi.storage(); });
  probe("NetworkAdapters", [&] {
    return wmi.network_adapters(json::array({"MACAddress", "Description", "IPAddress", "IPSubnet", "DefaultIPGateway",
                                             "DNSServerSearchOrder", "InterfaceIndex", "Speed", "NetConnectionID"}));
  });
  probe("Battery", [&] { return wmi.battery(); });
  probe("WindowsDefender", [&] { return wmi.windows_defender(); });
  probe("LogonSessions", [&] { return wmi.logon_sessions(); });
  probe("LoggedOnUser", [&] { return wmi.logged_on_user(); });
  probe("Group", [&] { return wmi.group(json::array({"Name", "SID", "LocalAccount"})); });
  probe("UserAccount", [&] { return wmi.user_account(json::array({"Name", "Caption", "SID"}), true); });
  probe("SoftwareLicensingService", [&] { return wmi.software_licensing_service(); });
  probe("SoftwareLicensingProduct", [&] { return wmi.software_licensing_product(); });
  probe("get_system_enclosure_serial", [&] { return wmi.get_system_enclosure_serial(); });
  probe("get_bios_serial", [&] { return wmi.get_bios_serial(); });
  probe("get_motherboard_serial", [&] { return wmi.get_motherboard_serial(); });
  probe("get_product_serial", [&] { return wmi.get_product_serial(); });
  probe("get_disk_type", [&] { return json(wmi.get_disk_type(json{{"Index", 0}})); });
  probe("get_long_name", [&] { return json(wmi.get_long_name("C:\\PROGRA~1")); });
  probe("get_process_list", [&] {
    // Only this program's own entry: the other processes differ from run to run.
    json own = json::array();
    for (const auto& pair : wmi.get_process_list())
      if (pair[0].get<std::string>().find("windows_access_driver") != std::string::npos) own.push_back(pair);
    return own;
  });

  probe("get_bios", [&] { return registry.get_bios(); });
  probe("get_motherboard", [&] { return registry.get_motherboard(); });
  probe("get_serial_enum", [&] { return registry.get_serial_enum(); });
  probe("get_serial_hadware", [&] { return registry.get_serial_hadware(); });
  probe("get_product_id", [&] { return registry.get_product_id(); });
  probe("get_product_key", [&] { return json(registry.get_product_key()); });
  probe("get_azure_tenant_ids", [&] { return registry.get_azure_tenant_ids(); });
  probe("get_firewall", [&] { return registry.get_firewall(); });
  probe("get_usb", [&] { return registry.get_usb(); });
  probe("get_printers", [&] { return registry.get_printers(); });
  probe("get_disk_drives", [&] { return registry.get_disk_drives(); });
  probe("get_processors", [&] { return registry.get_processors(); });
  probe("get_video", [&] { return registry.get_video(); });
  probe("get_sound", [&] { return registry.get_sound(); });
  probe("get_mapped_drives", [&] { return registry.get_mapped_drives(); });
  probe("get_installed_suites", [&] { return registry.get_installed_suites(); });
  probe("get_installed_patches", [&] { return registry.get_installed_patches(); });
  probe("get_installed_softwares", [&] { return registry.get_installed_softwares(); });
  probe("get_rdp", [&] { return registry.get_rdp(); });
  probe("get_rdp_settings", [&] { return registry.get_rdp_settings(); });
  probe("get_rdp_win_nt", [&] { return registry.get_rdp_win_nt(); });
  probe("get_teamviewer", [&] { return registry.get_teamviewer(); });
  probe("get_teamviewer_wow64", [&] { return registry.get_teamviewer_wow64(); });
  probe("get_realvnc", [&] { return registry.get_realvnc(); });
  probe("get_splashtop", [&] { return registry.get_splashtop(); });
  // The approval of the startup programs of each loaded user hive.
  for (const auto& user : win_registry.get_registries_from_magic_key("HKEY_USERS", "%iterator")) {
    const std::string& sid = user.source;
    if (!sid.starts_with("S-1-5-21-") || sid.ends_with("_Classes")) continue;
    for (const char* program : {"Enabled App", "Disabled App", "Odd App"})
      probe("startup " + std::string(program), [&] {
        return registry.get_startup_program_enabled_value(
            "HKU\\" + sid + "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", program);
      });
  }

  // The system queries and the hardware category over the same calls.
  const WindowsQueries queries(sys);
  probe("get_memory_info size", [&] { return queries.get_memory_info("size"); });
  probe("get_memory_info available", [&] { return queries.get_memory_info("available"); });
  probe("best_interface loopback", [&] { return WindowsCalls(sys).best_interface("127.0.0.1"); });
  probe("get_default_ip", [&] { return DefaultIpWindows::get_default_ip(sys); });
  probe("default_routes", [&] { return WindowsCalls(sys).default_routes(); });
  probe("interface_addresses", [&] { return WindowsCalls(sys).interface_addresses(); });
  probe("get_default_ip_by_gateway", [&] { return text_or_null(get_default_ip_by_gateway(sys)); });
  probe("firmware", [&] {
    const EnableFirmwarePrivileges scope(sys);
    return json::array({queries.get_firmware_uefi(scope), queries.get_firmware_secure_boot(scope)});
  });
  probe("get_os_groups", [&] { return queries.get_os_groups(); });
  probe("get_users", [&] { return queries.get_users(); });
  probe("get_logged_users", [&] { return queries.get_logged_users(); });
  probe("get_cpus", [&] { return queries.get_cpus(); });
  probe("get_domain_role", [&] { return queries.get_domain_role(); });
  probe("get_cpu_utilization", [&] { return queries.get_cpu_utilization(); });
  probe("get_disk_utilization", [&] { return queries.get_disk_utilization(); });
  probe("get_ram_utilization", [&] { return queries.get_ram_utilization(); });
  probe("get_computer_info", [&] { return queries.get_computer_info(); });
  probe("get_hardware_serial", [&] {
    auto [serial, serials] = queries.get_hardware_serial();
    return json::array({serial, serials});
  });
  probe("wua_is_working", [&] { return queries.wua_is_working(); });
  probe("get_antivirus_info", [&] { return queries.get_antivirus_info(); });
  probe("hardware", [&] {
    WindowsHardwareCollector collector(sys);
    return collector.all();
  });

  // The software and status categories, and the new operations on their own.
  // The metering reads find no files and wait on a clock that only counts.
  ManualClock clock;
  const auto metering_home = std::filesystem::temp_directory_path() / "holdra-access-metering";
  probe("software", [&] {
    WindowsSoftwareCollector collector(sys, MeteringContext{metering_home, clock, nullptr});
    return collector.all();
  });
  probe("status", [&] {
    WindowsStatusCollector collector(sys, nullptr, true, StatusSources{}, clock);
    return collector.all();
  });
  const WindowsCalls calls(sys);
  probe("service_list", [&] { return calls.service_list(); });
  probe("process_names", [&] {
    // This program's own entry: the other processes differ from run to run.
    json own = json::array();
    for (const auto& process : calls.process_names())
      if (process.value("name", "") == "windows_access_driver.exe") own.push_back(process["name"]);
    return own;
  });
  probe("pdh uptime", [&] { return calls.pdh_english_counter(std::string(UPTIME_COUNTER)); });
  probe("tick_count", [&] { return calls.tick_count(); });
  probe("code_pages", [&] { return calls.code_pages(); });
  probe("get_query_user", [&] { return get_query_user(sys); });
  probe("net statistics", [&] {
    return json(net_statistics_uptime(queries.run_command("net statistics workstation"), 0));
  });
  probe("agent events", [&] { return get_application_log_event_viewer(sys, nullptr, "Tavrin-Ostrel-Agent"); });
  return out;
}

int run(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "record" && std::string(argv[1]) != "replay")) {
    std::cerr << "usage: windows_access_driver record|replay RECORDING OUT\n";
    return 2;
  }
  const std::filesystem::path recording = argv[2];
  const std::filesystem::path out_file = argv[3];
  HostSystemCalls host;
  RemockerCfg cfg;
  if (std::string(argv[1]) == "record")
    cfg.set_record_to(recording);
  else
    // The same calls in the same order: successive answers to an equal call
    // (a service that starts or stops meanwhile) are served in turn.
    cfg.set_replay_from(recording, ReplayOrder::Ordered);
  RecordedSystemCalls calls(host, cfg);
  const json answers = run_all(calls);
  if (cfg.mode() == RemockerMode::Record) cfg.flush_record();
  write_file_atomically(out_file, encode_record_value(answers).dump(1));
  return 0;
}

}  // namespace
}  // namespace holdra

int main(int argc, char** argv) {
  try {
    return holdra::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "windows_access_driver: " << e.what() << "\n";
    return 1;
  }
}
