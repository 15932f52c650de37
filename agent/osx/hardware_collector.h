#pragma once
// The hardware category on macOS: the system profiler's data types (text and
// property lists), ioreg, sysctl, ifconfig, ipconfig, networksetup and
// diskutil, each run as a pipeline with its filters, and the mounted file
// systems. Behind a per-document tool memo each profiler data type runs once.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/value_guard.h"
#include "core/inventory/collector.h"
#include "osx/osx_tools.h"

namespace holdra {

using json = nlohmann::ordered_json;

class OSXHardwareCollector : public HardwareCollector {
 public:
  explicit OSXHardwareCollector(OsxTools tools, json extra_data = json::object());

  void inv_audio();
  void inv_bios();
  void inv_computer_device_identifier();
  void inv_format();
  void inv_monitor();
  void inv_motherboard();
  void inv_network();
  void inv_printers();
  void inv_processor();
  void inv_ram();
  void inv_serial();
  void inv_storage();
  void inv_uuid();
  void inv_video();
  void inv_virtual();

  // The storage list alone (the doctor sums its "available" values).
  json _inv_get_storage_devices();

 private:
  json text(std::string_view name, const Pipeline& pipeline);

  OsxTools tools_;
  ValueGuard guard_;
};

// ---- Operations shared with the other macOS collectors ----------------------

// The pipeline that starts with the profiler's data type and goes on with `filters`.
Pipeline profiler(const std::string& data_type, std::vector<std::vector<std::string>> filters = {});

// The interface names of ifconfig's listing (without loopback and host-only ones).
json get_network_adapters(const OsxTools& tools);
// The interface's hardware address (its "ether" line), or null.
json get_mac(const OsxTools& tools, const std::string& interface);
// The interface's IPv4 addresses, one a line; "" when it has none.
json get_ip(const OsxTools& tools, const std::string& interface);
json get_computer_manufacturer(const OsxTools& tools);
json get_computer_model(const OsxTools& tools);
json get_motherboard_serial(const OsxTools& tools);
json get_motherboard_model(const OsxTools& tools);
json get_motherboard_chassis(const OsxTools& tools);

// ---- Pure rules (tested with tables) -------------------------------------

// The first of the known hypervisor vendors that the manufacturer and vendor
// lines name (VirtualBox, Oracle, VMware, Parallels, Xen, in this order), or null.
json virtual_vendor_in(std::string_view vendor_lines);
// The memory banks of the profiler's memory listing: the nested slots of an
// Intel computer, or null when the listing has none (Apple silicon lists its
// memory flat: ram_banks_of(flat listing's items)).
json nested_memory_items(const json& listing);
json ram_banks_of(const json& items);
// Each interface's kind from networksetup's hardware ports listing:
// {"en0": "wifi", ...}; a port that is neither Wi-Fi nor Ethernet gives the
// interface's own name.
json interface_kinds(std::string_view hardware_ports);
// NETWORK_TYPE_ETHERNET for en0 and NETWORK_TYPE_WIFI for en1, else the name:
// the kind when the hardware ports listing does not name the interface.
std::string default_interface_kind(const std::string& interface);
// The link speed in Mbit/s of a media text ("1000"), or null.
json media_speed(const json& text);
// The disks of one storage listing (SATA or NVMe) before the shared values.
json disks_of(const json& listing);
// Free bytes of the boot volume in MB from `diskutil info /`, or null.
json boot_volume_free_mb(std::string_view diskutil_info);
// {"encrypted", "encryption_algorithm", "encryption_program"} of a volume's data.
json volume_encryption(const json& volume);
// The APFS or Core Storage volumes of a `diskutil ... list -plist` listing, by device identifier.
json volumes_by_device(const json& listing);

}  // namespace holdra
