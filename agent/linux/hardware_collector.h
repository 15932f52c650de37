#pragma once
// The hardware category on Linux: the firmware's DMI table (read once, at
// construction), sysfs, udev, lsusb, the print server's printer list, two
// network-interface requests to the kernel and the disks of storage.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/value_guard.h"
#include "core/inventory/collector.h"
#include "core/base/system_calls.h"

namespace holdra {

using json = nlohmann::ordered_json;


class LinuxHardwareCollector : public HardwareCollector {
 public:
  // Reads the DMI table unless `skip_dmi` (the doctor only wants the storage
  // probe). When neither dmidecode nor the agent's own copy can run, the
  // firmware's values stay empty (logged) and the other probes still run.
  explicit LinuxHardwareCollector(LinuxCalls sys, bool skip_dmi = false, json extra_data = json::object());

  void inv_audio();
  void inv_battery();
  void inv_bios();
  void inv_computer_device_identifier();
  void inv_format();
  void inv_monitor();
  void inv_motherboard();
  void inv_network();
  void inv_printers();
  void inv_processor();
  void inv_product_number();
  void inv_ram();
  void inv_serial();
  void inv_storage();
  void inv_uuid();
  void inv_video();
  void inv_virtual();

  // The network adapter record of the interface at a /sys/class/net path; an
  // empty record when it cannot be made.
  json get_adapter_data(const std::string& path);

  const json& dmi_data() const { return dmi_; }

 private:
  json text(std::string_view name, std::string_view section, std::string_view field, bool accepts_empty = false);
  json number(std::string_view name, const std::function<json()>& probe);
  json list_probe(std::string_view name, const std::function<json()>& probe);
  json sysfs_devices(std::string_view pattern, std::string_view kind, bool with_memory);

  LinuxCalls sys_;
  json dmi_ = json::object();
  ValueGuard guard_;
};

// ---- Module operations -----------------------------------------------------

// The kernel's IPv4 address and netmask of an interface as dotted quads, or
// null (logged) when it has none.
json get_ip4_address(LinuxCalls sys, const std::string& interface);
json get_ip4_netmask(LinuxCalls sys, const std::string& interface);

// (serial, serials): the system serial and {"product", "chassis",
// "motherboard"}; (null, null) when that fails as a whole. An empty table is
// read afresh.
std::pair<json, json> get_hardware_serial(LinuxCalls sys, const json& dmi_data);

// The SMBIOS chassis type code of /sys/class/dmi/id/chassis_type; 2 ("Unknown")
// when it cannot be read or is not a positive number.
std::int64_t get_motherboard_chassis_type(LinuxCalls sys);
json get_motherboard_serial(LinuxCalls sys, const json& dmi_data);
json get_motherboard_chassis_serial(LinuxCalls sys, const json& dmi_data);
json get_motherboard_manufacturer(LinuxCalls sys, const json& dmi_data);
json get_motherboard_model(LinuxCalls sys, const json& dmi_data);

// The hypervisor named by the System Information product name (and, for a
// product called "Virtual Machine", its manufacturer), or null.
json virtual_vendor(const json& product_name, const json& manufacturer);
// A firmware date "03/14/2019" as "2019-03-14"; nothing for any other form.
std::optional<std::string> parse_bios_date(std::string_view date);
// FORMAT_NOTEBOOK or FORMAT_DESKTOP for a DMI chassis type text; null for null.
json chassis_format(const json& chassis_type);
// The memory banks of a DMI table (see inv_ram).
json ram_banks(LinuxCalls sys, const json& dmi_data, const ValueGuard& guard);

// The computer's identity on Linux (guarded): manufacturer and model from the
// System Information of a fresh DMI table; the serial and the serial map of
// get_hardware_serial over extra_data["dmi_data"] when given; with `encode`
// and a non-empty map, the map as JSON text in base64 (bytes).
json get_computer_manufacturer_for_linux(LinuxCalls sys);
json get_computer_model_for_linux(LinuxCalls sys);
json get_computer_serial_for_linux(LinuxCalls sys, const json& extra_data = json::object());
json get_computer_serials_for_linux(LinuxCalls sys, bool encode, const json& extra_data = json::object());

}  // namespace holdra
