#pragma once
// The Windows collectors' only way to the registry: keys are opened, listed
// and read through routed system calls ("windows.registry.open", ".subkeys",
// ".values"), in the 64-bit view, so the logic runs on any host over a
// recording; the real access answers those calls on Windows
// (core/host/win32/registry.cpp).
//
// A value map holds one entry per requested name, in the order requested, with
// the registry type's natural form (text, integer, bytes, list of texts) or
// null when the value is missing or cannot be read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"

namespace holdra {

using json = nlohmann::ordered_json;

class Logger;

inline constexpr std::string_view REGISTRY_SEPARATOR = "\\";
inline constexpr std::string_view HKEY_LOCAL_MACHINE_STR = "HKEY_LOCAL_MACHINE";
inline constexpr std::string_view HKEY_USERS_STR = "HKEY_USERS";
inline constexpr std::string_view SYSTEM_USER_STR = "SYSTEM";
// Stands for every subkey at its level of a path template.
inline constexpr std::string_view MAGIC_SPLIT = "%iterator";
// Replaced by the caller's key (a device path, a tenant, a printer name).
inline constexpr std::string_view CUSTOM_KEY = "XXXX";

// The values read of every installed program, in this order.
inline const std::vector<std::string> INSTALLED_PROGRAM_VALUES = {
    "DisplayName",          "DisplayVersion", "Publisher", "InstallDate",         "InstallLocation",
    "UninstallString",      "QuietUninstallString",      "Inno Setup: App Path", "DisplayIcon"};
inline const std::vector<std::string> SPLASHTOP_DEFAULT_REGISTRY_FIELDS = {
    "CloudComputerName", "CSRSOwner", "CSRSTeamName", "DCode", "NetworkMacAddr", "SUUID"};

// An existing key: its hive and its path relative to the hive, which is the
// "source" the inventory reports.
struct RegistryObject {
  std::string hive;
  std::string source;
  friend bool operator==(const RegistryObject&, const RegistryObject&) = default;
};

class WinRegistry {
 public:
  explicit WinRegistry(SystemCalls& sys);

  // Every existing key a template names, in listing order, depth first.
  std::vector<RegistryObject> get_registries_from_magic_key(const std::string& hive, const std::string& path) const;
  // The value map of `names` (null, with a warning, for a value not read).
  json get_fields_values_from_registry(const RegistryObject& key, const std::vector<std::string>& names) const;
  // The key, or nothing with a warning.
  std::optional<RegistryObject> get_registry_from_key(const std::string& hive, const std::string& path) const;
  // The direct subkeys, in listing order, up to the first that cannot be opened.
  std::vector<RegistryObject> get_subkeys_from_key(const std::string& hive, const std::string& path) const;

  // The value map of one key under HKEY_LOCAL_MACHINE ("XXXX" replaced by
  // `key`), or an empty map when it does not open.
  json get_registry_info(std::string path, const std::vector<std::string>& names,
                         const std::optional<std::string>& key = std::nullopt) const;
  // The value maps of every key a template names under HKEY_LOCAL_MACHINE,
  // equal maps kept once, in first-seen order.
  json get_registries_info(const std::string& path, const std::vector<std::string>& names) const;

  Logger& log() const { return log_; }

 private:
  void expand(const std::string& hive, const std::string& path, std::vector<RegistryObject>& found) const;

  WindowsCalls sys_;
  Logger& log_;
};

class RegistryInfo {
 public:
  explicit RegistryInfo(SystemCalls& sys);

  json get_bios() const;
  json get_motherboard() const;
  json get_serial_enum() const;
  json get_serial_hadware() const;
  json get_product_id() const;
  // The decoded product key; throws HoldraError when DigitalProductID is not
  // a byte value.
  std::string get_product_key() const;
  json get_monitor(const std::string& pnp_device_id) const;
  json get_azure_tenant_ids() const;
  json get_azure_tenant_display_name(const std::string& tenant_id) const;
  json get_printer_vendor(const std::string& printer_name) const;
  json get_firewall() const;
  json get_usb() const;
  json get_printers() const;
  json get_disk_drives() const;
  json get_processors() const;
  json get_video() const;
  json get_sound() const;
  json get_mapped_drives() const;
  json get_installed_suites() const;
  json get_installed_patches() const;
  json get_installed_softwares() const;
  // [enabled or null, the value's bytes as ISO-8859-1 text or null] for a
  // startup program's WMI Location and Name. Throws HoldraError when the
  // approval key cannot be opened.
  json get_startup_program_enabled_value(const std::string& location, const std::string& name) const;
  json get_rdp() const;
  json get_rdp_settings() const;
  json get_rdp_win_nt() const;
  json get_teamviewer() const;
  json get_teamviewer_wow64() const;
  json get_realvnc() const;
  json get_splashtop() const;

 private:
  json single_value(std::string_view log_line, const std::string& path, const std::string& name,
                    const std::optional<std::string>& key = std::nullopt) const;
  json value_map(std::string_view log_line, const std::string& path, const std::vector<std::string>& names) const;
  json value_maps(std::string_view log_line, const std::string& path, const std::vector<std::string>& names) const;
  void add_entries(const std::vector<RegistryObject>& keys, const std::vector<std::string>& names, bool per_user,
                   json& entries) const;

  WinRegistry registry_;
};

// The product key text (five groups of five characters joined by "-") of the
// bytes of a DigitalProductID value. Both forms are read: the older one, and
// the newer one flagged by bit 3 of byte 66, whose key holds an "N" at the
// place the last digit names. Throws HoldraError for fewer than 67 bytes.
std::string decode_product_key(const std::vector<std::uint8_t>& digital_product_id);

}  // namespace holdra
