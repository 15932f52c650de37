#include "windows/registry.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/logger.h"

namespace holdra {

namespace {

const std::string HKLM(HKEY_LOCAL_MACHINE_STR);
const std::string HKU(HKEY_USERS_STR);

constexpr std::string_view STARTUP_APPROVED_RUN = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The first byte of a StartupApproved value: whether the program starts.
std::optional<bool> enabled_startup_program_value(std::uint8_t first) {
  switch (first) {
    case 0: case 1: case 3: return false;
    case 2: case 4: case 6: return true;
    default: return std::nullopt;
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string error_text(const std::exception& e) { return e.what(); }

bool any_not_null(const json& values) {
  return std::any_of(values.begin(), values.end(), [](const json& v) { return !v.is_null(); });
}

// ISO-8859-1: one character per byte, as UTF-8.
std::string latin1_text(const json::binary_t& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

}  // namespace

WinRegistry::WinRegistry(SystemCalls& sys) : sys_(sys), log_(*get_logger("registry")) {}

std::optional<RegistryObject> WinRegistry::get_registry_from_key(const std::string& hive,
                                                                 const std::string& path) const {
  try {
    sys_.registry_open(hive, path);
    return RegistryObject{hive, path};
  } catch (const std::exception& e) {
    log_.warning("Error getting registry: {} - {} ({})", hive, path, error_text(e));
    return std::nullopt;
  }
}

void WinRegistry::expand(const std::string& hive, const std::string& path, std::vector<RegistryObject>& found) const {
  const std::size_t marker = path.find(MAGIC_SPLIT);
  if (marker == std::string::npos) {
    try {
      sys_.registry_open(hive, path);
      found.push_back(RegistryObject{hive, path});
    } catch (const std::exception&) {
      // A branch of the template that does not exist on this computer.
    }
    return;
  }
  const std::string prefix = path.substr(0, marker);
  const std::string suffix = path.substr(marker + MAGIC_SPLIT.size());
  std::string prefix_key = prefix;
  if (prefix_key.ends_with(REGISTRY_SEPARATOR)) prefix_key.pop_back();
  json names;
  try {
    names = sys_.registry_subkeys(hive, prefix_key);
  } catch (const std::exception& e) {
    log_.warning("registry: could not open key {}\\{}. {}", hive, prefix, error_text(e));
    return;
  }
  if (!names.is_array()) return;
  for (const auto& name : names) {
    try {
      if (!name.is_string()) throw HoldraError("A subkey name is not a text: " + name.dump());
      expand(hive, prefix + name.get<std::string>() + suffix, found);
    } catch (const std::exception& e) {
      log_.log(LogLevel::ERROR, "could not get registry info", e);
      break;
    }
  }
}

std::vector<RegistryObject> WinRegistry::get_registries_from_magic_key(const std::string& hive,
                                                                       const std::string& path) const {
  std::vector<RegistryObject> found;
  expand(hive, path, found);
  return found;
}

json WinRegistry::get_fields_values_from_registry(const RegistryObject& key,
                                                  const std::vector<std::string>& names) const {
  json read;
  std::string failure;
  try {
    read = sys_.registry_values(key.hive, key.source, names);
  } catch (const std::exception& e) {
    failure = error_text(e);
  }
  json values = json::object();
  for (const auto& name : names) {
    const json entry = read.is_object() ? read.value(name, json()) : json();
    if (entry.is_object() && entry.contains("value")) {
      values[name] = entry["value"];
      continue;
    }
    std::string error = failure;
    if (entry.is_object() && entry.value("error", json()).is_string()) error = entry["error"].get<std::string>();
    log_.warning("registry: value not found {} in {}. {}", name, key.source, error);
    values[name] = nullptr;
  }
  return values;
}

std::vector<RegistryObject> WinRegistry::get_subkeys_from_key(const std::string& hive, const std::string& path) const {
  std::vector<RegistryObject> found;
  json names;
  try {
    names = sys_.registry_subkeys(hive, path);
  } catch (const std::exception&) {
    // Nothing gathered: the warning below says so.
  }
  if (names.is_array()) {
    for (const auto& name : names) {
      if (!name.is_string()) break;
      const std::string source = path + std::string(REGISTRY_SEPARATOR) + name.get<std::string>();
      try {
        sys_.registry_open(hive, source);
      } catch (const std::exception&) {
        break;
      }
      found.push_back(RegistryObject{hive, source});
    }
  }
  if (found.empty()) log_.warning("registry: No subkeys found {}\\{}", hive, path);
  return found;
}

json WinRegistry::get_registry_info(std::string path, const std::vector<std::string>& names,
                                    const std::optional<std::string>& key) const {
  if (key && path.find(CUSTOM_KEY) != std::string::npos) path = replace_all(std::move(path), CUSTOM_KEY, *key);
  const auto found = get_registry_from_key(HKLM, path);
  if (!found) {
    log_.info("registry: 0 thing found");
    return json::object();
  }
  log_.info("registry found");
  json values = get_fields_values_from_registry(*found, names);
  log_.info("registry: {} things found", names.size());
  return values;
}

json WinRegistry::get_registries_info(const std::string& path, const std::vector<std::string>& names) const {
  const auto found = get_registries_from_magic_key(HKLM, path);
  json maps = json::array();
  if (found.empty()) {
    log_.info("registry: 0 thing found");
    return maps;
  }
  for (const auto& key : found) {
    log_.info("registry found");
    json values = get_fields_values_from_registry(key, names);
    // Equal maps are kept once, in the order first seen, so that the same
    // computer gives the same list.
    if (std::find(maps.begin(), maps.end(), values) == maps.end()) maps.push_back(std::move(values));
  }
  log_.info("registry: {} things found", maps.size());
  return maps;
}

RegistryInfo::RegistryInfo(SystemCalls& sys) : registry_(sys) {}

json RegistryInfo::value_map(std::string_view log_line, const std::string& path,
                             const std::vector<std::string>& names) const {
  registry_.log().info("{}", log_line);
  return registry_.get_registry_info(path, names);
}

json RegistryInfo::value_maps(std::string_view log_line, const std::string& path,
                              const std::vector<std::string>& names) const {
  registry_.log().info("{}", log_line);
  return registry_.get_registries_info(path, names);
}

json RegistryInfo::single_value(std::string_view log_line, const std::string& path, const std::string& name,
                                const std::optional<std::string>& key) const {
  registry_.log().info("{}", log_line);
  const json values = registry_.get_registry_info(path, {name}, key);
  return values.value(name, json());
}

json RegistryInfo::get_bios() const {
  return value_map("registry: looking for bios info", "HARDWARE\\Description\\System\\BIOS",
                   {"BIOSVendor", "BIOSVersion", "BIOSReleaseDate"});
}

json RegistryInfo::get_motherboard() const {
  return value_map("registry: looking for motherboard info", "HARDWARE\\Description\\System\\BIOS",
                   {"BaseBoardProduct", "BaseBoardManufacturer"});
}

json RegistryInfo::get_serial_enum() const {
  return single_value("registry: looking for serial info", "ENUM\\Root\\*PNP0C01\\0000", "Serial");
}

json RegistryInfo::get_serial_hadware() const {
  return single_value("registry: looking for serial hardware info", "HARDWARE\\Description\\System", "Serial");
}

json RegistryInfo::get_product_id() const {
  return single_value("registry: looking for product id info", "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                      "ProductId");
}

std::string RegistryInfo::get_product_key() const {
  const json value = single_value("registry: looking for product key info",
                                  "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "DigitalProductID");
  if (!value.is_binary()) throw HoldraError("DigitalProductID is not a binary value");
  return decode_product_key(value.get_binary());
}

json RegistryInfo::get_monitor(const std::string& pnp_device_id) const {
  registry_.log().info("registry: looking for monitor info");
  return registry_.get_registry_info("SYSTEM\\CurrentControlSet\\Enum\\XXXX\\Device Parameters", {"EDID"},
                                     pnp_device_id);
}

json RegistryInfo::get_azure_tenant_ids() const {
  json ids = json::array();
  for (const auto& values : value_maps("registry: looking for azure tenant id info",
                                       "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo\\%iterator",
                                       {"TenantID"}))
    ids.push_back(values.value("TenantID", json()));
  return ids;
}

json RegistryInfo::get_azure_tenant_display_name(const std::string& tenant_id) const {
  return single_value("registry: looking for azure tenant display name info",
                      "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\TenantInfo\\XXXX", "DisplayName",
                      tenant_id);
}

json RegistryInfo::get_printer_vendor(const std::string& printer_name) const {
  return single_value("registry: looking for printer vendor info",
                      "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\XXXX\\PnPData", "Manufacturer",
                      printer_name);
}

json RegistryInfo::get_firewall() const {
  return value_map("registry: looking for firewall info",
                   "SYSTEM\\CurrentControlSet\\services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile",
                   {"EnableFirewall"});
}

json RegistryInfo::get_usb() const {
  return value_map("registry: looking for usb info", "SYSTEM\\CurrentControlSet\\Services\\USBSTOR", {"Start"});
}

json RegistryInfo::get_printers() const {
  return value_maps("registry: looking for printers info",
                    "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\%iterator", {"Name", "Port"});
}

json RegistryInfo::get_disk_drives() const {
  return value_maps("registry: looking for disk drives info", "SYSTEM\\ControlSet001\\Enum\\IDE\\%iterator\\%iterator",
                    {"FriendlyName", "DeviceDesc", "Mfg", "Class"});
}

json RegistryInfo::get_processors() const {
  return value_maps("registry: looking for processors info",
                    "HARDWARE\\Description\\System\\CentralProcessor\\%iterator",
                    {"ProcessorNameString", "~MHz", "Identifier"});
}

json RegistryInfo::get_video() const {
  return value_maps("registry: looking for video info", "SYSTEM\\CurrentControlSet\\Control\\Video\\%iterator\\%iterator",
                    {"DriverDesc", "HardwareInformation.MemorySize"});
}

json RegistryInfo::get_sound() const {
  return value_maps(
      "registry: looking for sound info",
      "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\%iterator",
      {"DriverDesc", "ProviderName"});
}

json RegistryInfo::get_mapped_drives() const {
  registry_.log().info("registry: looking for mapped drives info");
  json drives = json::array();
  for (const auto& key : registry_.get_registries_from_magic_key(HKU, "%iterator\\Network\\%iterator")) {
    try {
      json values = registry_.get_fields_values_from_registry(
          key, {"RemotePath", "UserName", "ConnectionType", "ConnectFlags", "DeferFlags"});
      values["Source"] = key.source;
      drives.push_back(std::move(values));
    } catch (const std::exception&) {
      registry_.log().info("Couldn't get mapped drive info for {}", key.source);
    }
  }
  return drives;
}

json RegistryInfo::get_installed_suites() const {
  registry_.log().info("registry: looking for installed suites");
  registry_.log().info("registry: 0 installed suites have been found");
  return json::array();
}

void RegistryInfo::add_entries(const std::vector<RegistryObject>& keys, const std::vector<std::string>& names,
                               bool per_user, json& entries) const {
  for (const auto& key : keys) {
    json values = registry_.get_fields_values_from_registry(key, names);
    if (!any_not_null(values)) continue;
    const std::string user_sid =
        per_user ? key.source.substr(0, key.source.find(REGISTRY_SEPARATOR)) : std::string(SYSTEM_USER_STR);
    entries.push_back(json{{"path", key.source},
                           {"user_sid", user_sid},
                           {"values", std::move(values)},
                           {"source", per_user ? HKU : HKLM}});
  }
}

json RegistryInfo::get_installed_patches() const {
  registry_.log().info("registry: looking for installed patched info");
  json entries = json::array();
  for (const auto& patches : registry_.get_registries_from_magic_key(
           HKLM,
           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\%iterator\\Products\\%iterator\\Patches\\%"
           "iterator"))
    add_entries(registry_.get_subkeys_from_key(HKLM, patches.source), {"DisplayName", "Installed"}, false, entries);
  return entries;
}

json RegistryInfo::get_installed_softwares() const {
  registry_.log().info("registry: looking for installed software");
  json machine = json::array();
  add_entries(registry_.get_registries_from_magic_key(
                  HKLM,
                  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\%iterator\\Products\\%iterator\\"
                  "InstallProperties"),
              INSTALLED_PROGRAM_VALUES, false, machine);
  add_entries(registry_.get_subkeys_from_key(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
              INSTALLED_PROGRAM_VALUES, false, machine);
  add_entries(
      registry_.get_subkeys_from_key(HKLM, "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
      INSTALLED_PROGRAM_VALUES, false, machine);
  json users = json::array();
  add_entries(registry_.get_registries_from_magic_key(
                  HKU, "%iterator\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%iterator"),
              INSTALLED_PROGRAM_VALUES, true, users);
  for (auto& entry : users) machine.push_back(std::move(entry));
  registry_.log().info("registry: {} installed software have been found", machine.size());
  return machine;
}

json RegistryInfo::get_startup_program_enabled_value(const std::string& location, const std::string& name) const {
  const std::string first = location.substr(0, location.find(REGISTRY_SEPARATOR));
  if (first == "Common Startup") return json::array({true, nullptr});
  std::string hive = HKLM;
  std::string path(STARTUP_APPROVED_RUN);
  if (first == "HKU") {
    const std::size_t start = first.size() + 1;
    const std::string user = start <= location.size()
                                 ? location.substr(start, location.find(REGISTRY_SEPARATOR, start) - start)
                                 : std::string();
    hive = HKU;
    path = user + std::string(REGISTRY_SEPARATOR) + path;
  }
  const auto key = registry_.get_registry_from_key(hive, path);
  if (!key) throw HoldraError(fmt::format("Cannot open {}\\{}", hive, path));
  const json value = registry_.get_fields_values_from_registry(*key, {name}).value(name, json());
  json status = nullptr;
  json raw = nullptr;
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    raw = latin1_text(bytes);
    if (!bytes.empty())
      if (auto enabled = enabled_startup_program_value(bytes.front())) status = *enabled;
  }
  if (status.is_null())
    registry_.log().debug(
        "Couldn't determine which enabled_status the program {} has in it's registry {}. The value was: '{}'", name,
        path, raw.is_string() ? raw.get<std::string>() : std::string("None"));
  return json::array({status, raw});
}

json RegistryInfo::get_rdp() const {
  return value_map("registry: looking for rdp info", "SYSTEM\\CurrentControlSet\\Control\\Terminal Server",
                   {"fDenyTSConnections"});
}

json RegistryInfo::get_rdp_settings() const {
  return value_map("registry: looking for rdp settings info",
                   "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp", {"PortNumber"});
}

json RegistryInfo::get_rdp_win_nt() const {
  return value_map("registry: looking for rdp win nt info",
                   "SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services", {"fDenyTSConnections"});
}

json RegistryInfo::get_teamviewer() const {
  return value_map("registry: looking for teamviwer info", "SOFTWARE\\TeamViewer", {"ClientID"});
}

json RegistryInfo::get_teamviewer_wow64() const {
  return value_map("registry: looking for teamviwer wow64 info", "SOFTWARE\\Wow6432Node\\TeamViewer", {"ClientID"});
}

json RegistryInfo::get_realvnc() const {
  registry_.log().info("registry: looking for realvnc info");
  json values = registry_.get_registry_info("SOFTWARE\\RealVNC\\vncserver", {"AllowIpListenRfb"});
  // Only a missing key sends the read to the policy key.
  if (values.empty())
    values = registry_.get_registry_info("SOFTWARE\\Policies\\RealVNC\\vncserver", {"AllowIpListenRfb"});
  return values;
}

json RegistryInfo::get_splashtop() const {
  registry_.log().info("registry: looking for splashtop info");
  return json::array({registry_.get_registry_info(
      "SOFTWARE\\WOW6432Node\\Splashtop Inc.\\Splashtop Remote Server", SPLASHTOP_DEFAULT_REGISTRY_FIELDS)});
}

std::string decode_product_key(const std::vector<std::uint8_t>& digital_product_id) {
  constexpr std::string_view ALPHABET = "BCDFGHJKMPQRTVWXY2346789";
  constexpr std::size_t FIRST = 52;
  constexpr std::size_t LAST = 66;
  if (digital_product_id.size() <= LAST)
    throw HoldraError(fmt::format("A DigitalProductID of {} bytes holds no product key", digital_product_id.size()));
  std::array<std::uint8_t, LAST - FIRST + 1> number{};
  std::copy(digital_product_id.begin() + FIRST, digital_product_id.begin() + LAST + 1, number.begin());
  // The newer form flags itself in bit 3 of the most significant byte, which
  // is not part of the number.
  const bool newer_form = (number.back() & 0x08) != 0;
  number.back() &= 0xF7;

  std::string digits;
  std::size_t last = 0;
  for (int j = 0; j < 25; ++j) {
    unsigned current = 0;
    for (std::size_t y = number.size(); y-- > 0;) {
      current = current * 256 + number[y];
      number[y] = static_cast<std::uint8_t>(current / 24);
      current %= 24;
    }
    digits.insert(digits.begin(), ALPHABET[current]);
    last = current;
  }
  if (newer_form) {
    // The most significant digit is dropped and an "N" goes where the last
    // digit says.
    digits = digits.substr(1, last) + "N" + digits.substr(last + 1);
  }
  std::string key;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && i % 5 == 0) key += '-';
    key += digits[i];
  }
  return key;
}

}  // namespace holdra
