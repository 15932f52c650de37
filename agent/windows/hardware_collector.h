#pragma once
// The hardware category on Windows: WMI first, the registry where WMI stops
// answering during a run (the run itself starts only with WMI working), a few
// Win32 reads (firmware variables) and one PowerShell command (the TPM).
//
// Device identifiers come from Plug and Play instance identifiers
// (VendorDeviceParser). Their SUBSYS part is read as the instance identifier
// writes it, "SUBSYS_<subsystem vendor><subsystem device>" with the first four
// hexadecimal digits as "subsystem_vendor_id": the opposite of what the same
// digits mean in sysfs, so "subsystem_vendor_id" and "subsystem_device_id" of a
// PCI device do not compare between a Windows and a Linux report.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"
#include "core/base/value_guard.h"
#include "core/inventory/collector.h"
#include "windows/registry.h"
#include "windows/system_queries.h"
#include "windows/wmi.h"

namespace holdra {

using json = nlohmann::ordered_json;

// The maker Windows names for a disk that its own generic disk driver serves,
// in English; see is_generic_disk_manufacturer for the other languages.
inline constexpr std::string_view DISK_DEFAULT_MANUFACTURER_STR = "(Standard disk drives)";
inline constexpr std::string_view VIRTUAL_MACHINE_MODEL = "virtual machine";
inline constexpr std::string_view TPM_COMMAND =
    "powershell.exe -command Get-CimInstance -ClassName Win32_Tpm -Namespace 'root\\cimv2\\Security\\MicrosoftTpm'";
inline constexpr std::chrono::seconds TPM_TIME_LIMIT{60};

// The device identifier record of a Plug and Play instance identifier
// ("PCI\VEN_8086&DEV_9D70&SUBSYS_225F17AA&REV_21\3&11583659&0&F8"): "kind" is
// the lowered bus ("hdaudio" read as "pci") when it is "usb" or "pci", with the
// VEN, DEV and SUBSYS parts; any other bus, or an empty identifier, gives the
// all-null record. Throws HoldraError for an identifier without a backslash.
class VendorDeviceParser {
 public:
  static json parse(std::string_view identifier);
};

// The candidate serials' trimmed forms and chosen serial are in system_queries.h;
// these read the motherboard map of get_motherboard_info (WMI or registry form).
class MotherboardParser {
 public:
  explicit MotherboardParser(json info) : info_(std::move(info)) {}
  json get_serial() const;
  // The enclosure's first chassis type; 2 when missing, 0 or unreadable.
  std::int64_t get_chassis() const;
  json get_manufacturer() const;
  json get_model() const;
  bool from_wmi() const { return info_.contains("mb_data"); }

 private:
  json info_;
};

json get_motherboard_info(SystemCalls& sys);

// The virtualisation vendor of a motherboard map (see inv_virtual), or null.
json virtual_vendor_of(const json& motherboard_info);

// Whether a disk's Manufacturer is the placeholder of the system's generic disk
// driver rather than a maker: "(Standard disk drives)", in the system's language
// ("(Lecteurs de disque standard)", "(Standardlaufwerke)", "(Unidades de disco
// estándar)", ...). Windows writes the makers of its own standard drivers
// (disks, CD-ROM drives, system devices, keyboards) as one parenthesised text,
// a form no maker's own driver uses, so the placeholder is told by that form,
// whatever the language: the trimmed text is "(", then text without ")", then ")".
bool is_generic_disk_manufacturer(const json& manufacturer);

// The "tpm" map of the TPM command's standard output.
json parse_tpm_output(std::string_view output);

class StorageProcessor {
 public:
  explicit StorageProcessor(SystemCalls& sys);
  json get_devices() const;
  json get_encryptable_volumes() const;

 private:
  json disk_map(const json& disk, bool with_wmi) const;

  SystemCalls& sys_;
  Wmi wmi_;
  ValueGuard guard_;
};

// The encryption facts of EncryptableVolume records, keyed by drive letter;
// throws std::out_of_range for a code outside the tables.
json encryptable_volumes_of(const json& volumes);

class WindowsHardwareCollector : public HardwareCollector {
 public:
  explicit WindowsHardwareCollector(SystemCalls& sys, json extra_data = json::object());

  void inv_audio();
  void inv_battery();
  void inv_bios();
  void inv_computer_device_identifier();
  void inv_format();
  void inv_monitor();
  void inv_motherboard();
  void inv_network();
  void inv_pnp_entities();
  void inv_printers();
  void inv_processor();
  void inv_product_number();
  void inv_ram();
  void inv_serial();
  void inv_storage();
  void inv_tpm();
  void inv_uuid();
  void inv_video();
  void inv_virtual();

  // The identifier record of `identifier` with `default_kind` when the parser
  // finds no kind; an empty map when the parser fails as a whole.
  json _get_vendor_device_info(const json& identifier, std::string_view default_kind) const;

 private:
  json list_probe(std::string_view name, const std::function<json()>& probe) const;
  json map_probe(std::string_view name, const std::function<json()>& probe) const;

  SystemCalls& routed_;
  WindowsCalls sys_;
  Wmi wmi_;
  RegistryInfo registry_;
  WindowsQueries queries_;
  ValueGuard guard_;
};

}  // namespace holdra
