#include "windows/hardware_collector.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/identity.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"

namespace holdra {

namespace {

const GuardSpec TEXT{{Kind::Text}};
const GuardSpec TEXT_OR_EMPTY{{Kind::Text, Kind::Null}, true};
const GuardSpec INT{{Kind::Int}};
const GuardSpec BOOL_OR_NULL{{Kind::Bool, Kind::Null}, true};
const GuardSpec LIST_OR_EMPTY{{Kind::List}, true};
const GuardSpec MAP_OR_EMPTY{{Kind::Map}, true};

constexpr std::int64_t MIB = 1048576;

Logger& log() {
  static Logger& logger = *get_logger("windows_hardware");
  return logger;
}

json as_list(const json& value) { return value.is_array() ? value : json::array(); }

bool non_empty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A byte count in whole MiB; null for nothing or 0. The uint32 counts that WMI
// hands over as negative numbers are read as unsigned by the WMI layer, so a
// negative count here is no size at all.
json mebibytes(const json& bytes) {
  const auto n = wmi_integer(bytes);
  if (!n || *n < 0) {
    if (bytes.is_null()) return nullptr;
    throw HoldraError("The size is not a byte count: " + bytes.dump());
  }
  const std::int64_t mib = *n / MIB;
  return mib == 0 ? json(nullptr) : json(mib);
}

json first_non_empty(std::initializer_list<json> values) {
  for (const auto& value : values)
    if (non_empty_text(value)) return value;
  return nullptr;
}

const std::pair<std::string_view, std::string_view> VIRTUAL_VENDORS[] = {
    {"virtualbox", VIRTUALBOX_STR}, {"microsoft", HYPERV_STR}, {"vmware", VMWARE_STR},
    {"kvm", KVM_STR},               {"bochs", BOCHS_STR},      {"HVM domU", XEN_STR}};

json vendor_named_in(const std::string& text) {
  for (const auto& [key, vendor] : VIRTUAL_VENDORS)
    if (iexists_string(key, text)) return std::string(vendor);
  return nullptr;
}

bool is_notebook_chassis(std::int64_t code) { return code == 8 || code == 9 || code == 10 || code == 14; }

constexpr std::string_view WIFI_STR_MATCHES[] = {"wifi", "wi-fi", "wireless"};

json network_type(const json& adapter) {
  const std::string id = ascii_lower(text_of(record_field(adapter, "NetConnectionID")));
  const std::string kind = ascii_lower(text_of(record_field(adapter, "AdapterType")));
  const std::string description = ascii_lower(text_of(record_field(adapter, "Description")));
  for (auto match : WIFI_STR_MATCHES)
    if (description.find(match) != std::string::npos || id.find(match) != std::string::npos)
      return std::string(NETWORK_TYPE_WIFI);
  if (kind.find("eth") != std::string::npos || description.find("eth") != std::string::npos)
    return std::string(NETWORK_TYPE_ETHERNET);
  return nullptr;
}

std::string hex_of_bytes(const json& value) {
  std::string out;
  auto add = [&](std::uint8_t byte) { out += fmt::format("{:02x}", byte); };
  if (value.is_binary()) {
    for (auto byte : value.get_binary()) add(byte);
  } else if (value.is_array()) {
    for (const auto& byte : value) add(static_cast<std::uint8_t>(byte.get<int>()));
  } else if (value.is_string()) {
    for (char c : value.get_ref<const std::string&>()) add(static_cast<std::uint8_t>(c));
  }
  return out;
}

std::vector<std::uint8_t> bytes_of(const json& value) {
  if (value.is_binary()) return {value.get_binary().begin(), value.get_binary().end()};
  std::vector<std::uint8_t> out;
  if (value.is_array())
    for (const auto& byte : value) out.push_back(static_cast<std::uint8_t>(byte.get<int>()));
  return out;
}

}  // namespace

// ---- VendorDeviceParser ------------------------------------------------------

json VendorDeviceParser::parse(std::string_view identifier) {
  json record = empty_device_identifier(nullptr);
  if (identifier.empty()) return record;
  const auto parts = split_at(identifier, '\\');
  if (parts.size() < 2) throw HoldraError(fmt::format("No hardware part in {}", identifier));
  std::string bus = ascii_lower(parts[0]);
  if (bus == "hdaudio") bus = "pci";
  if (bus != "usb" && bus != "pci") return record;
  record["kind"] = bus;
  const auto components = split_at(parts[1], '&');
  // The component that alone starts with `prefix`, or nothing.
  const auto single = [&](std::string_view prefix) -> std::optional<std::string_view> {
    std::optional<std::string_view> found;
    int count = 0;
    for (auto component : components) {
      if (!component.starts_with(prefix)) continue;
      found = component;
      ++count;
    }
    if (count != 1) return std::nullopt;
    return found;
  };
  const auto after_underscore = [](std::string_view component) {
    const auto at = component.find('_');
    if (at == std::string_view::npos) throw HoldraError(fmt::format("No value in {}", component));
    return component.substr(at + 1);
  };
  for (auto [key, prefix] : {std::pair{"vendor_id", "VEN"}, {"device_id", "DEV"}}) {
    try {
      if (auto component = single(prefix)) record[key] = std::string(after_underscore(*component));
    } catch (const std::exception& e) {
      log().log(LogLevel::ERROR, fmt::format("Error on {}", key), e);
    }
  }
  try {
    if (auto component = single("SUBSYS")) {
      const std::string_view subsystem = after_underscore(*component);
      record["subsystem_vendor_id"] = std::string(subsystem.substr(0, 4));
      record["subsystem_device_id"] = std::string(subsystem.substr(std::min<std::size_t>(4, subsystem.size())));
    }
  } catch (const std::exception& e) {
    log().log(LogLevel::ERROR, "Error on subsystem", e);
  }
  return record;
}

// ---- Motherboard -------------------------------------------------------------

json get_motherboard_info(SystemCalls& sys) {
  log().info("Getting motherboard info");
  const Wmi wmi(sys);
  if (!wmi.is_working()) {
    log().debug("-----> (from Registry)");
    return RegistryInfo(sys).get_motherboard();
  }
  log().debug("-----> (from WMI)");
  const auto first = [](const json& records) {
    return records.is_array() && !records.empty() ? records.front() : json::object();
  };
  return json{
      {"mb_data", first(wmi.info(wmi_classes::BaseBoard, json::array({"Manufacturer", "SerialNumber", "Product", "Model"})))},
      {"c_data", first(wmi.info(wmi_classes::ComputerSystem, json::array({"Manufacturer", "Model"})))},
      {"se_data", first(wmi.info(wmi_classes::SystemEnclosure,
                                 json::array({"ChassisTypes", "Manufacturer", "Model", "SerialNumber"})))}};
}

json MotherboardParser::get_serial() const {
  if (!from_wmi()) return nullptr;
  return record_field(info_["mb_data"], "SerialNumber");
}

std::int64_t MotherboardParser::get_chassis() const {
  const json types = record_field(info_.value("se_data", json::object()), "ChassisTypes");
  if (!types.is_array() || types.empty()) return 2;
  const auto code = wmi_integer(types.front());
  return code && *code != 0 ? *code : 2;
}

json MotherboardParser::get_manufacturer() const {
  if (!from_wmi()) return info_.value("BaseBoardManufacturer", json());
  return first_non_empty({record_field(info_["mb_data"], "Manufacturer"),
                          record_field(info_.value("c_data", json()), "Manufacturer"),
                          record_field(info_.value("se_data", json()), "Manufacturer")});
}

json MotherboardParser::get_model() const {
  if (!from_wmi()) return info_.value("BaseBoardProduct", json());
  return first_non_empty({record_field(info_["mb_data"], "Product"), record_field(info_["mb_data"], "Model"),
                          record_field(info_.value("c_data", json()), "Model")});
}

json virtual_vendor_of(const json& info) {
  const bool with_wmi = info.contains("mb_data");
  const std::string model =
      text_of(with_wmi ? first_non_empty({record_field(info["mb_data"], "Model"),
                                          record_field(info.value("c_data", json()), "Model")})
                       : info.value("BaseBoardProduct", json()));
  if (iexists_string(VIRTUAL_MACHINE_MODEL, model)) {
    const json manufacturer =
        with_wmi ? first_non_empty({record_field(info["mb_data"], "Manufacturer"),
                                    record_field(info.value("c_data", json()), "Manufacturer"),
                                    record_field(info.value("se_data", json()), "Manufacturer")})
                 : info.value("BaseBoardManufacturer", json());
    if (!non_empty_text(manufacturer)) return nullptr;
    const json vendor = vendor_named_in(manufacturer.get<std::string>());
    return vendor.is_null() ? manufacturer : vendor;
  }
  return vendor_named_in(model);
}

bool is_generic_disk_manufacturer(const json& manufacturer) {
  if (!manufacturer.is_string()) return false;
  const std::string_view text = strip(std::string_view(manufacturer.get_ref<const std::string&>()));
  return text.size() >= 2 && text.front() == '(' && text.find(')') == text.size() - 1;
}

// ---- TPM -------------------------------------------------------------------------

json parse_tpm_output(std::string_view output) {
  json entries = json::object();
  for (auto line : split_lines(output)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(strip(line.substr(0, colon)));
    std::string rest(line.substr(colon + 1));
    rest.erase(std::remove(rest.begin(), rest.end(), ':'), rest.end());
    const std::string value(strip(std::string_view(rest)));
    const std::string lowered = ascii_lower(value);
    if (lowered == "true")
      entries[key] = true;
    else if (lowered == "false")
      entries[key] = false;
    else
      entries[key] = value;
  }
  const auto flag = [&](const char* key) { return entries.value(key, json()) == json(true) ? json(true) : json(nullptr); };
  const json version = entries.value("SpecVersion", json());
  return json{{"activated", flag("IsActivated_InitialValue")},
              {"enabled", flag("IsEnabled_InitialValue")},
              {"owned", flag("IsOwned_InitialValue")},
              {"version", non_empty_text(version) ? version : json(nullptr)}};
}

// ---- Storage -------------------------------------------------------------------

json encryptable_volumes_of(const json& volumes) {
  json out = json::object();
  for (const auto& volume : as_list(volumes)) {
    const json status = record_field(volume, "ProtectionStatus");
    const json method = record_field(volume, "EncryptionMethod");
    const std::int64_t status_code = status.is_null() ? 2 : wmi_integer(status).value_or(-1);
    const std::int64_t method_code = method.is_null() ? 0 : wmi_integer(method).value_or(-1);
    if (status_code < 0 || status_code > 2) throw std::out_of_range(fmt::format("Unknown protection status {}", status.dump()));
    if (method_code < 0 || method_code > 7) throw std::out_of_range(fmt::format("Unknown encryption method {}", method.dump()));
    const json encrypted = status_code == 2 ? json(nullptr) : json(status_code == 1);
    const auto algorithm = encryption_method_name(static_cast<int>(method_code));
    out[text_of(record_field(volume, "DriveLetter"))] =
        json{{"encrypted", encrypted},
             {"encryption_algorithm", algorithm ? json(std::string(*algorithm)) : json(nullptr)},
             {"encryption_program", encrypted == json(true) ? std::string(BITLOCKER) : std::string()}};
  }
  return out;
}

StorageProcessor::StorageProcessor(SystemCalls& sys)
    : sys_(sys), wmi_(sys), guard_(log(), sys.platform() == WINDOWS_PLATFORM) {}

json StorageProcessor::get_encryptable_volumes() const {
  return guard_.run("get_encryptable_volumes", MAP_OR_EMPTY, [&] {
    return encryptable_volumes_of(wmi_.info(
        wmi_classes::EncryptableVolume,
        json::array({"DriveLetter", "EncryptionMethod", "IsVolumeInitializedForProtection", "ProtectionStatus"})));
  });
}

json StorageProcessor::disk_map(const json& disk, bool with_wmi) const {
  const auto text = [&](const char* name, const json& value) {
    return guard_.run(name, TEXT, clean_str_probe([&] { return value; }));
  };
  json map = json::object();
  map["caption"] = text("caption", record_field(disk, with_wmi ? "Caption" : "FriendlyName"));
  map["description"] = text("description", record_field(disk, with_wmi ? "Description" : "DeviceDesc"));
  map["type"] = text("type", record_field(disk, with_wmi ? "MediaType" : "Class"));
  map["disk_type"] = guard_.run("disk_type", TEXT, [&]() -> json {
    if (!with_wmi) throw HoldraError("No disk type without WMI");
    return wmi_.get_disk_type(disk);
  });
  if (with_wmi) map["serial"] = text("serial", record_field(disk, "SerialNumber"));
  map["name"] = text("name", record_field(disk, "Name"));
  map["capacity"] = guard_.run("capacity", INT, [&] { return mebibytes(record_field(disk, "Size")); });
  json partitions = json::array();
  std::int64_t available = 0;
  const json logical_disks = record_field(disk, "partitions");
  if (logical_disks.is_array()) {
    const json encryption = get_encryptable_volumes();
    for (const auto& logical : logical_disks) {
      json volume = json::object();
      volume["label"] = text("label", record_field(logical, "VolumeName"));
      volume["path"] = text("path", record_field(logical, "Caption"));
      volume["size"] = guard_.run("size", INT, [&] { return mebibytes(record_field(logical, "Size")); });
      const auto free = wmi_integer(record_field(logical, "FreeSpace"));
      volume["available"] = free && *free > 0 ? *free / MIB : 0;
      volume["file_system"] = text("file_system", record_field(logical, "FileSystem"));
      const std::string letter = text_of(record_field(logical, "Caption"));
      if (encryption.contains(letter))
        for (auto it = encryption[letter].begin(); it != encryption[letter].end(); ++it) volume[it.key()] = it.value();
      available += volume["available"].get<std::int64_t>();
      partitions.push_back(std::move(volume));
    }
  }
  map["partitions"] = partitions;
  json identifier = empty_device_identifier("storage");
  if (with_wmi) {
    const json manufacturer = record_field(disk, "Manufacturer");
    const json pnp = record_field(disk, "PNPDeviceID");
    const std::string model = text_of(record_field(disk, "Model"));
    json vendor = non_empty_text(manufacturer) && !is_generic_disk_manufacturer(manufacturer) ? manufacturer : json();
    if (vendor.is_null()) vendor = parse_vendor_from_pnpid(pnp);
    if (vendor.is_null()) vendor = text_or_null(parse_vendor_from_model(model));
    json device = text_or_null(parse_device_from_pnpid(text_of(pnp)));
    if (device.is_null()) device = text_or_null(parse_device_from_model(model));
    identifier["vendor_name"] = vendor;
    identifier["device_name"] = device;
  } else {
    identifier["vendor_name"] = text("vendor_name", record_field(disk, "Mfg"));
  }
  map["device_identifier"] = identifier;
  map["available"] = available;
  return map;
}

json StorageProcessor::get_devices() const {
  return guard_.run("get_devices", LIST_OR_EMPTY, [&] {
    const bool with_wmi = wmi_.is_working();
    const json disks =
        with_wmi ? wmi_.storage(json::array({"Caption", "Manufacturer", "Name", "MediaType", "Description", "SerialNumber",
                                             "Size", "PNPDeviceID", "Model", "Index"}))["disk_drives"]
                 : RegistryInfo(sys_).get_disk_drives();
    json out = json::array();
    for (const auto& disk : as_list(disks)) out.push_back(disk_map(disk, with_wmi));
    return out;
  });
}

// ---- The collector ----------------------------------------------------------------

WindowsHardwareCollector::WindowsHardwareCollector(SystemCalls& sys, json extra_data)
    : HardwareCollector(std::move(extra_data)),
      routed_(sys),
      sys_(sys),
      wmi_(sys),
      registry_(sys),
      queries_(sys),
      guard_(log(), sys.platform() == WINDOWS_PLATFORM) {
  provide("inv_audio", [this] { inv_audio(); });
  provide("inv_battery", [this] { inv_battery(); });
  provide("inv_bios", [this] { inv_bios(); });
  provide("inv_computer_device_identifier", [this] { inv_computer_device_identifier(); });
  provide("inv_format", [this] { inv_format(); });
  provide("inv_monitor", [this] { inv_monitor(); });
  provide("inv_motherboard", [this] { inv_motherboard(); });
  provide("inv_network", [this] { inv_network(); });
  provide("inv_pnp_entities", [this] { inv_pnp_entities(); });
  provide("inv_printers", [this] { inv_printers(); });
  provide("inv_processor", [this] { inv_processor(); });
  provide("inv_product_number", [this] { inv_product_number(); });
  provide("inv_ram", [this] { inv_ram(); });
  provide("inv_serial", [this] { inv_serial(); });
  provide("inv_storage", [this] { inv_storage(); });
  provide("inv_tpm", [this] { inv_tpm(); });
  provide("inv_uuid", [this] { inv_uuid(); });
  provide("inv_video", [this] { inv_video(); });
  provide("inv_virtual", [this] { inv_virtual(); });
}

json WindowsHardwareCollector::list_probe(std::string_view name, const std::function<json()>& probe) const {
  return guard_.run(name, LIST_OR_EMPTY, probe);
}

json WindowsHardwareCollector::map_probe(std::string_view name, const std::function<json()>& probe) const {
  return guard_.run(name, MAP_OR_EMPTY, probe);
}

json WindowsHardwareCollector::_get_vendor_device_info(const json& identifier, std::string_view default_kind) const {
  json record;
  try {
    record = VendorDeviceParser::parse(text_of(identifier));
  } catch (const std::exception& e) {
    log().log(LogLevel::WARNING, fmt::format("Error parsing the device identifier {}", text_of(identifier)), e);
    return json::object();
  }
  if (record["kind"].is_null()) record["kind"] = std::string(default_kind);
  return record;
}

void WindowsHardwareCollector::inv_audio() {
  data_["sound_devices"] = list_probe("inv_audio", [&] {
    const bool with_wmi = wmi_.is_working();
    const json devices = with_wmi ? wmi_.info(wmi_classes::Audio, json::array({"Manufacturer", "ProductName", "PNPDeviceID"}))
                                  : registry_.get_sound();
    json out = json::array();
    for (const auto& device : as_list(devices)) {
      json identifier = _get_vendor_device_info(with_wmi ? record_field(device, "PNPDeviceID") : json(""), "audio");
      identifier["vendor_name"] = record_field(device, with_wmi ? "Manufacturer" : "ProviderName");
      identifier["device_name"] = record_field(device, with_wmi ? "ProductName" : "DriverDesc");
      out.push_back(json{{"device_identifier", identifier}});
    }
    return out;
  });
}

void WindowsHardwareCollector::inv_battery() {
  data_["battery_info"] = map_probe("inv_battery", [&] {
    wmi_.raise_when_wmi_is_not_working();
    const json batteries = wmi_.battery();
    json out = json::object();
    if (!as_list(batteries["battery_slot"]).empty()) out["battery_slot"] = true;
    if (!as_list(batteries["battery_connected"]).empty()) out["battery_connected"] = true;
    return out;
  });
}

void WindowsHardwareCollector::inv_bios() {
  data_["bios"] = map_probe("inv_bios", [&] {
    const bool with_wmi = wmi_.is_working();
    json bios = json::object();
    if (with_wmi) {
      const json records = wmi_.info(wmi_classes::Bios, json::array({"Manufacturer", "ReleaseDate", "SMBIOSBIOSVersion"}));
      if (!records.empty()) bios = records.front();
    } else {
      bios = registry_.get_bios();
    }
    json out = json::object();
    out["date"] = guard_.run("bios_date", TEXT, [&]() -> json {
      if (!with_wmi) return record_field(bios, "BIOSReleaseDate");
      const std::string release = text_of(record_field(bios, "ReleaseDate"));
      if (release.empty()) return nullptr;
      return format_date(std::string_view(release).substr(0, 8), "%Y%m%d", "%Y-%m-%d");
    });
    out["version"] = guard_.run("bios_version", TEXT, clean_str_probe([&] {
                                  return record_field(bios, with_wmi ? "SMBIOSBIOSVersion" : "BIOSVersion");
                                }));
    out["uefi"] = nullptr;
    out["secure_boot"] = nullptr;
    try {
      const EnableFirmwarePrivileges scope(routed_);
      out["uefi"] = queries_.get_firmware_uefi(scope);
      out["secure_boot"] = queries_.get_firmware_secure_boot(scope);
    } catch (const WMIexception&) {
      throw;
    } catch (const std::exception& e) {
      log().log(LogLevel::WARNING, "Error on firmware privileges", e);
    }
    json identifier = empty_device_identifier("bios");
    identifier["vendor_name"] = record_field(bios, with_wmi ? "Manufacturer" : "BIOSVendor");
    out["device_identifier"] = identifier;
    return out;
  });
}

void WindowsHardwareCollector::inv_computer_device_identifier() {
  data_["device_identifier"] = map_probe("inv_computer_device_identifier", [&] {
    const json info = queries_.get_computer_info();
    json out = json::object();
    out["vendor_id"] = nullptr;
    out["device_id"] = nullptr;
    out["vendor_name"] = queries_.get_computer_manufacturer(info);
    out["device_name"] = queries_.get_computer_model(info);
    out["device_commercial_name"] = guard_.run("device_commercial_name", TEXT, [&] {
      return record_field(info.value("csp_data", json()), "Version");
    });
    out["subsystem_vendor_id"] = nullptr;
    out["subsystem_device_id"] = nullptr;
    out["kind"] = "computer";
    return out;
  });
}

void WindowsHardwareCollector::inv_format() {
  data_["format"] = guard_.run("inv_format", TEXT, [&]() -> json {
    wmi_.raise_when_wmi_is_not_working();
    const json batteries = wmi_.battery();
    const MotherboardParser motherboard(get_motherboard_info(routed_));
    const bool battery = !as_list(batteries["battery_slot"]).empty() || !as_list(batteries["battery_connected"]).empty();
    return std::string(battery || is_notebook_chassis(motherboard.get_chassis()) ? FORMAT_NOTEBOOK : FORMAT_DESKTOP);
  });
}

void WindowsHardwareCollector::inv_monitor() {
  data_["monitors"] = list_probe("inv_monitor", [&] {
    wmi_.raise_when_wmi_is_not_working();
    json out = json::array();
    int missing = 0;
    for (const auto& monitor : wmi_.monitors(json::array({"Name", "PNPDeviceID"}))) {
      const json pnp = record_field(monitor, "PNPDeviceID");
      if (!non_empty_text(pnp)) continue;
      const json edid = record_field(registry_.get_monitor(pnp.get<std::string>()), "EDID");
      const std::string hex = hex_of_bytes(edid);
      if (hex.empty()) {
        ++missing;
        continue;
      }
      out.push_back(json{{"edid", hex}});
    }
    if (missing > 0) log().info("{} edids could not be retrieved from the registry.", missing);
    return out;
  });
}

void WindowsHardwareCollector::inv_motherboard() {
  data_["motherboard"] = map_probe("inv_motherboard", [&] {
    const MotherboardParser motherboard(get_motherboard_info(routed_));
    json identifier = empty_device_identifier("motherboard");
    identifier["vendor_name"] =
        guard_.run("motherboard_manufacturer", TEXT, [&] { return motherboard.get_manufacturer(); });
    identifier["device_name"] = guard_.run("motherboard_model", TEXT, [&] { return motherboard.get_model(); });
    return json{{"serial", guard_.run("motherboard_serial", TEXT, [&] { return motherboard.get_serial(); })},
                {"chassis", motherboard.get_chassis()},
                {"device_identifier", identifier}};
  });
}

void WindowsHardwareCollector::inv_network() {
  data_["network_adapters"] = list_probe("inv_network", [&] {
    wmi_.raise_when_wmi_is_not_working();
    std::optional<json> by_mac;
    json out = json::array();
    for (const auto& adapter : as_list(queries_.get_network_adapters())) {
      const json physical = record_field(adapter, "PhysicalAdapter");
      if (physical == json(false) || !non_empty_text(record_field(adapter, "MACAddress"))) continue;
      const std::string mac = record_field(adapter, "MACAddress").get<std::string>();
      json map = json::object();
      map["mac"] = mac;
      const json dns = record_field(adapter, "DNSServerSearchOrder");
      map["dns"] = dns.is_array() ? dns : json::array();
      map["address"] = guard_.run("address", TEXT, [&]() -> json {
        const json addresses = record_field(adapter, "IPAddress");
        if (addresses.is_array() && !addresses.empty()) return addresses.front();
        if (!by_mac) by_mac = get_ip_by_mac(routed_);
        return ip_for_mac(*by_mac, mac);
      });
      const json gateways = record_field(adapter, "DefaultIPGateway");
      map["gateway"] = gateways.is_array() ? gateways : json::array();
      map["netmask"] = guard_.run("netmask", TEXT, [&]() -> json {
        const json masks = record_field(adapter, "IPSubnet");
        return masks.is_array() && !masks.empty() ? masks.front() : json(nullptr);
      });
      map["type"] = guard_.run("type", TEXT, [&] { return network_type(adapter); });
      map["speed"] = guard_.run("speed", INT, [&]() -> json {
        const json speed = record_field(adapter, "Speed");
        if (speed.is_null()) return nullptr;
        const auto bits = wmi_unsigned(speed);
        if (!bits) throw HoldraError(fmt::format("{} is not a valid network adapter speed", speed.dump()));
        const std::uint64_t mbits = *bits / 1000000;
        if (mbits >= 2147483647ULL)
          throw HoldraError(fmt::format("{} is not a valid network adapter speed", mbits));
        return static_cast<std::int64_t>(mbits);
      });
      map["id"] = guard_.run("id", TEXT, [&] { return record_field(adapter, "NetConnectionID"); });
      map["is_virtual"] = get_virtual_network(record_field(adapter, "NetConnectionID")) == json(true);
      json identifier = _get_vendor_device_info(record_field(adapter, "PNPDeviceID"), "network");
      identifier["device_name"] = record_field(adapter, "Description");
      identifier["vendor_name"] = record_field(adapter, "Manufacturer");
      map["device_identifier"] = identifier;
      out.push_back(std::move(map));
    }
    return out;
  });
}

void WindowsHardwareCollector::inv_pnp_entities() {
  data_["pnp_entities"] = list_probe("inv_pnp_entities", [&] {
    json out = json::array();
    if (!wmi_.is_working()) return out;
    for (auto record :
         wmi_.info(wmi_classes::PnPEntities,
                   json::array({"Availability", "Caption", "CompatibleID", "ConfigManagerErrorCode", "Description",
                                "DeviceID", "HardwareID", "InstallDate", "Manufacturer", "Name", "PNPClass",
                                "PNPDeviceID", "Present", "Service", "Status"}))) {
      dict_keys_to_snake_case(record);
      out.push_back(std::move(record));
    }
    return out;
  });
}

void WindowsHardwareCollector::inv_printers() {
  data_["printers"] = list_probe("inv_printers", [&] {
    const bool with_wmi = wmi_.is_working();
    const json printers = with_wmi ? wmi_.info(wmi_classes::Printers,
                                               json::array({"Name", "PortName", "PrintProcessor", "PNPDeviceID"}))
                                   : registry_.get_printers();
    json out = json::array();
    for (const auto& printer : as_list(printers)) {
      json identifier = _get_vendor_device_info(with_wmi ? record_field(printer, "PNPDeviceID") : json(""), "printer");
      const json name = record_field(printer, "Name");
      identifier["device_name"] = name;
      json vendor = non_empty_text(name) ? registry_.get_printer_vendor(name.get<std::string>()) : json();
      identifier["vendor_name"] = vendor.is_string() ? vendor : json("");
      const json port = record_field(printer, with_wmi ? "PortName" : "Port");
      out.push_back(json{{"port", port}, {"device_identifier", identifier}, {"is_virtual", is_virtual_printer(port)}});
    }
    return out;
  });
}

void WindowsHardwareCollector::inv_processor() {
  data_["processors"] = list_probe("inv_processor", [&] {
    json out = json::array();
    for (const auto& cpu : as_list(queries_.get_cpus())) {
      const bool with_wmi = !cpu.contains("ProcessorNameString");
      json map = json::object();
      map["frequency"] = guard_.run("frequency", INT, [&]() -> json {
        if (!with_wmi) return record_field(cpu, "~MHz");
        const json max = record_field(cpu, "MaxClockSpeed");
        return max.is_null() || max == json(0) ? record_field(cpu, "CurrentClockSpeed") : max;
      });
      map["family"] = guard_.run("family", TEXT, clean_str_probe([&] {
                                   return record_field(cpu, with_wmi ? "Name" : "ProcessorNameString");
                                 }));
      map["cores"] = guard_.run("cores", INT, [&]() -> json {
        return with_wmi ? record_field(cpu, "NumberOfCores") : json();
      });
      json identifier = _get_vendor_device_info(record_field(cpu, "PNPDeviceID"), "cpu");
      identifier["vendor_name"] = record_field(cpu, "Manufacturer");
      identifier["device_name"] = map["family"];
      map["device_identifier"] = identifier;
      map["cpu_utilization"] = queries_.get_cpu_utilization();
      out.push_back(std::move(map));
    }
    return out;
  });
}

void WindowsHardwareCollector::inv_product_number() {
  data_["product_number"] = guard_.run("inv_product_number", TEXT_OR_EMPTY, [&]() -> json {
    if (!wmi_.is_working()) return nullptr;
    const json systems = wmi_.info(wmi_classes::ComputerSystem, json::array({"SystemSKUNumber"}));
    return systems.empty() ? json(nullptr) : record_field(systems.front(), "SystemSKUNumber");
  });
}

void WindowsHardwareCollector::inv_ram() {
  data_["ram_banks"] = list_probe("inv_ram", [&] {
    wmi_.raise_when_wmi_is_not_working();
    json out = json::array();
    for (const auto& bank : wmi_.info(wmi_classes::RAM, json::array({"Capacity", "Manufacturer", "MemoryType", "BankLabel",
                                                                     "DataWidth", "PartNumber", "Speed",
                                                                     "SerialNumber"}))) {
      json identifier = empty_device_identifier(std::string(RAM_BANK_KIND));
      identifier["vendor_name"] = record_field(bank, "Manufacturer");
      identifier["device_name"] = record_field(bank, "PartNumber");
      const json label = record_field(bank, "BankLabel");
      const bool unspecified =
          std::find(NOT_SPECIFIED_RAM_BANK_CONSTANTS.begin(), NOT_SPECIFIED_RAM_BANK_CONSTANTS.end(), text_of(label)) !=
          NOT_SPECIFIED_RAM_BANK_CONSTANTS.end();
      out.push_back(json{
          {"capacity", guard_.run("capacity", INT, [&] { return mebibytes(record_field(bank, "Capacity")); })},
          {"type", get_ram_type(bank.contains("MemoryType") ? bank["MemoryType"] : json(0))},
          {"bank", unspecified ? json(nullptr) : guard_.run("bank", TEXT, [&] { return label; })},
          {"width", guard_.run("width", INT, [&] { return record_field(bank, "DataWidth"); })},
          {"speed", guard_.run("speed", INT, [&] { return record_field(bank, "Speed"); })},
          {"serial", guard_.run("serial", TEXT, [&] { return record_field(bank, "SerialNumber"); })},
          {"device_identifier", identifier}});
    }
    return out;
  });
}

void WindowsHardwareCollector::inv_serial() {
  auto [serial, serials] = queries_.get_hardware_serial();
  data_["serial"] = serial;
  data_["serials"] = serials;
}

void WindowsHardwareCollector::inv_storage() { data_["storages"] = StorageProcessor(routed_).get_devices(); }

void WindowsHardwareCollector::inv_tpm() {
  data_["tpm"] = map_probe("inv_tpm", [&] {
    const json result = sys_.run_shell(std::string(TPM_COMMAND), TPM_TIME_LIMIT);
    const std::string err = text_of(record_field(result, "stderr"));
    if (!err.empty()) log().debug("_get_tpm_info() -> stderr_decoded\n{}", err);
    return parse_tpm_output(text_of(record_field(result, "stdout")));
  });
}

void WindowsHardwareCollector::inv_uuid() {
  data_["uuid"] = guard_.run("inv_uuid", TEXT, [&]() -> json {
    const json products = wmi_.info(wmi_classes::ComputerSystemProduct, json::array({"UUID"}));
    return products.empty() ? json(nullptr) : record_field(products.front(), "UUID");
  });
}

void WindowsHardwareCollector::inv_video() {
  data_["video_adapters"] = list_probe("inv_video", [&] {
    const bool with_wmi = wmi_.is_working();
    const json adapters =
        with_wmi ? wmi_.info(wmi_classes::Video,
                             json::array({"AdapterRAM", "Description", "PNPDeviceID", "AdapterCompatibility"}))
                 : registry_.get_video();
    json out = json::array();
    for (const auto& adapter : as_list(adapters)) {
      json identifier = _get_vendor_device_info(with_wmi ? record_field(adapter, "PNPDeviceID") : json(""), "video");
      identifier["device_name"] = record_field(adapter, with_wmi ? "Description" : "DriverDesc");
      identifier["vendor_name"] = with_wmi ? record_field(adapter, "AdapterCompatibility") : json();
      const json memory = guard_.run("memory", INT, [&]() -> json {
        if (with_wmi) return mebibytes(record_field(adapter, "AdapterRAM"));
        const auto bytes = bytes_of(record_field(adapter, "HardwareInformation.MemorySize"));
        if (bytes.size() < 4) return nullptr;
        const std::uint32_t size = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                                   (static_cast<std::uint32_t>(bytes[2]) << 16) |
                                   (static_cast<std::uint32_t>(bytes[3]) << 24);
        return static_cast<std::int64_t>(size / MIB);
      });
      out.push_back(json{{"memory", memory}, {"device_identifier", identifier}});
    }
    return out;
  });
}

void WindowsHardwareCollector::inv_virtual() {
  data_["virtual"] = guard_.run("inv_virtual", TEXT, [&]() -> json {
    if (!wmi_.is_working()) return virtual_vendor_of(registry_.get_motherboard());
    const json fields = json::array({"Manufacturer", "Model"});
    const auto first = [](const json& records) {
      return records.is_array() && !records.empty() ? records.front() : json::object();
    };
    return virtual_vendor_of(json{{"mb_data", first(wmi_.info(wmi_classes::BaseBoard, fields))},
                                  {"c_data", first(wmi_.info(wmi_classes::ComputerSystem, fields))},
                                  {"se_data", first(wmi_.info(wmi_classes::SystemEnclosure, fields))}});
  });
}

}  // namespace holdra
