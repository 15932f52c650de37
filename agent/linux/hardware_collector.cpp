#include "linux/hardware_collector.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "core/recorder/record_codec.h"
#include "core/base/system_calls.h"
#include "linux/cups.h"
#include "linux/dmidecode.h"
#include "linux/edid.h"
#include "linux/hw_tools.h"
#include "linux/storage.h"
#include "linux/udev.h"

namespace holdra {

namespace {

constexpr std::string_view SYSTEM = "System Information";
constexpr std::string_view BIOS = "BIOS Information";
constexpr std::string_view BASE_BOARD = "Base Board Information";
constexpr std::string_view CHASSIS = "Chassis Information";
constexpr std::string_view PROCESSOR = "Processor Information";
constexpr std::string_view MEMORY = "Memory Device";
constexpr std::string_view BATTERY = "Portable Battery";

const GuardSpec TEXT{{Kind::Text}};
const GuardSpec TEXT_OR_EMPTY{{Kind::Text}, true};
const GuardSpec NUMBER{{Kind::Int}};
const GuardSpec LIST{{Kind::List}};
const GuardSpec MAP{{Kind::Map}};

ValueGuard module_guard() { return ValueGuard(hardware_log(), false); }

// A DMI text field under the value guard, trimmed.
json guarded_dmi_text(const ValueGuard& guard, LinuxCalls sys, std::string_view name, std::string_view section,
                      std::string_view field, const json& dmi, std::size_t index = 0, bool accepts_empty = false) {
  return guard.run(name, accepts_empty ? TEXT_OR_EMPTY : TEXT,
                   clean_str_probe([&] { return get_dmi_field(sys, section, field, index, dmi); }));
}

std::optional<int> small_number(std::string_view text, std::size_t min_digits, std::size_t max_digits) {
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The first number of a DMI field; 0 (empty for the guard) when there is none.
json dmi_number(LinuxCalls sys, std::string_view section, std::string_view field, const json& dmi,
                std::size_t index = 0) {
  return parse_int(get_dmi_field(sys, section, field, index, dmi));
}

// The configured speed of a memory bank. dmidecode 3.2 and later print it as
// "Configured Memory Speed"; older ones as "Configured Clock Speed".
json ram_speed(LinuxCalls sys, const json& dmi, std::size_t index) {
  json field = get_dmi_field(sys, MEMORY, "Configured Clock Speed", index, dmi);
  if (field.is_null()) field = get_dmi_field(sys, MEMORY, "Configured Memory Speed", index, dmi);
  return parse_int(field);
}

}  // namespace

// ---- Module operations -----------------------------------------------------

json virtual_vendor(const json& product_name, const json& manufacturer) {
  if (!product_name.is_string()) return nullptr;
  const std::string& product = product_name.get_ref<const std::string&>();
  if (iexists_string("Virtual Machine", product)) return manufacturer;
  json vendor = nullptr;
  for (auto [needle, name] : {std::pair{"VMware Virtual Platform", VMWARE_STR},
                              {"VirtualBox", VIRTUALBOX_STR},
                              {"KVM", KVM_STR},
                              {"bochs", BOCHS_STR},
                              {"Xen", XEN_STR}}) {
    if (iexists_string(needle, product)) vendor = std::string(name);
  }
  return vendor;
}

std::optional<std::string> parse_bios_date(std::string_view date) {
  const auto parts = split_at(date, '/');
  if (parts.size() != 3) return std::nullopt;
  const auto month = small_number(parts[0], 1, 2);
  const auto day = small_number(parts[1], 1, 2);
  const auto year = small_number(parts[2], 4, 4);
  if (!month || !day || !year) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (*month < 1 || *day < 1 || !ymd.ok()) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", *year, *month, *day);
}

json chassis_format(const json& chassis_type) {
  if (!chassis_type.is_string()) return nullptr;
  const std::string lowered = ascii_lower(chassis_type.get<std::string>());
  for (auto notebook : {"laptop", "notebook", "portable", "sub notebook"})
    if (lowered == notebook) return std::string(FORMAT_NOTEBOOK);
  return std::string(FORMAT_DESKTOP);
}

json get_ip4_address(LinuxCalls sys, const std::string& interface) {
  try {
    json address = sys.interface_ipv4_address(interface);
    return address.is_string() ? address : json(nullptr);
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::ERROR, fmt::format("Error getting ip4 address for network adapter {}", interface),
                       e);
    return nullptr;
  }
}

json get_ip4_netmask(LinuxCalls sys, const std::string& interface) {
  try {
    json netmask = sys.interface_ipv4_netmask(interface);
    return netmask.is_string() ? netmask : json(nullptr);
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::ERROR, fmt::format("Error getting netmask for network adapter {}", interface), e);
    return nullptr;
  }
}

std::pair<json, json> get_hardware_serial(LinuxCalls sys, const json& dmi_data) {
  try {
    const ValueGuard guard = module_guard();
    json serial = guarded_dmi_text(guard, sys, "serial", SYSTEM, "Serial Number", dmi_data, 0, true);
    json serials = {
        {"product", serial},
        {"chassis", guarded_dmi_text(guard, sys, "chassis_serial", CHASSIS, "Serial Number", dmi_data, 0, true)},
        {"motherboard",
         guarded_dmi_text(guard, sys, "motherboard_serial", BASE_BOARD, "Serial Number", dmi_data, 0, true)},
    };
    return {std::move(serial), std::move(serials)};
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::WARNING, "Error getting the hardware serials", e);
    return {nullptr, nullptr};
  }
}

std::int64_t get_motherboard_chassis_type(LinuxCalls sys) {
  try {
    const auto text = strip(command_stdout(sys, {"cat", "/sys/class/dmi/id/chassis_type"}));
    std::int64_t code = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
      throw HoldraError(fmt::format("Not a chassis type: {}", text));
    return code > 0 ? code : 2;
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::WARNING, "Couldn't obtain encoded chassis type", e);
    return 2;
  }
}

json get_motherboard_serial(LinuxCalls sys, const json& dmi_data) {
  return guarded_dmi_text(module_guard(), sys, "get_motherboard_serial", BASE_BOARD, "Serial Number", dmi_data);
}

json get_motherboard_chassis_serial(LinuxCalls sys, const json& dmi_data) {
  return guarded_dmi_text(module_guard(), sys, "get_motherboard_chassis_serial", CHASSIS, "Serial Number", dmi_data);
}

json get_motherboard_manufacturer(LinuxCalls sys, const json& dmi_data) {
  return guarded_dmi_text(module_guard(), sys, "get_motherboard_manufacturer", BASE_BOARD, "Manufacturer", dmi_data);
}

json get_motherboard_model(LinuxCalls sys, const json& dmi_data) {
  return guarded_dmi_text(module_guard(), sys, "get_motherboard_model", BASE_BOARD, "Product Name", dmi_data);
}

json ram_banks(LinuxCalls sys, const json& dmi_data, const ValueGuard& guard) {
  json banks = json::array();
  auto records = dmi_data.find(std::string(MEMORY));
  if (records == dmi_data.end() || !records->is_array()) return banks;
  for (std::size_t i = 0; i < records->size(); ++i) {
    json capacity = guard.run("ram_capacity", NUMBER, [&]() -> json {
      const json size = get_dmi_field(sys, MEMORY, "Size", i, dmi_data);
      if (!size.is_string()) return nullptr;
      const double mb = format_size_to_unit(size.get<std::string>(), "MB");
      if (mb != static_cast<double>(static_cast<std::int64_t>(mb))) return nullptr;
      return static_cast<std::int64_t>(mb);
    });
    if (capacity.is_null()) continue;
    json type = guarded_dmi_text(guard, sys, "ram_type", MEMORY, "Type", dmi_data, i);
    if (type == json(UNKNOWN)) continue;
    json bank = guarded_dmi_text(guard, sys, "ram_bank", MEMORY, "Bank Locator", dmi_data, i);
    if (bank.is_string() && std::find(NOT_SPECIFIED_RAM_BANK_CONSTANTS.begin(), NOT_SPECIFIED_RAM_BANK_CONSTANTS.end(),
                                      bank.get<std::string>()) != NOT_SPECIFIED_RAM_BANK_CONSTANTS.end())
      bank = nullptr;
    json identifier = empty_device_identifier(RAM_BANK_KIND);
    identifier["vendor_name"] = guarded_dmi_text(guard, sys, "ram_manufacturer", MEMORY, "Manufacturer", dmi_data, i);
    identifier["device_name"] = guarded_dmi_text(guard, sys, "ram_part_number", MEMORY, "Part Number", dmi_data, i);
    banks.push_back(json{
        {"capacity", std::move(capacity)},
        {"bank", std::move(bank)},
        {"speed", guard.run("ram_speed", NUMBER, [&] { return ram_speed(sys, dmi_data, i); })},
        {"type", std::move(type)},
        {"width", guard.run("ram_width", NUMBER, [&] { return dmi_number(sys, MEMORY, "Data Width", dmi_data, i); })},
        {"serial", guarded_dmi_text(guard, sys, "ram_serial", MEMORY, "Serial Number", dmi_data, i)},
        {"device_identifier", std::move(identifier)},
    });
  }
  return banks;
}

json get_computer_manufacturer_for_linux(LinuxCalls sys) {
  return guarded_dmi_text(module_guard(), sys, "get_computer_manufacturer", SYSTEM, "Manufacturer", json());
}

json get_computer_model_for_linux(LinuxCalls sys) {
  return guarded_dmi_text(module_guard(), sys, "get_computer_model", SYSTEM, "Product Name", json());
}

json get_computer_serial_for_linux(LinuxCalls sys, const json& extra_data) {
  const json dmi = extra_data.is_object() ? extra_data.value("dmi_data", json()) : json();
  return module_guard().run("get_computer_serial", TEXT_OR_EMPTY, [&] { return get_hardware_serial(sys, dmi).first; });
}

json get_computer_serials_for_linux(LinuxCalls sys, bool encode, const json& extra_data) {
  const json dmi = extra_data.is_object() ? extra_data.value("dmi_data", json()) : json();
  return module_guard().run("get_computer_serials", GuardSpec{{Kind::Map, Kind::Bytes}, true}, [&]() -> json {
    json serials = get_hardware_serial(sys, dmi).second;
    if (!encode || !serials.is_object() || serials.empty()) return serials;
    const std::string encoded = base64_encode(serials.dump(-1, ' ', true));
    return json::binary(json::binary_t::container_type(encoded.begin(), encoded.end()));
  });
}

// ---- LinuxHardwareCollector --------------------------------------------------

namespace {

// Stands for a table the tool could not produce: it has no section (so every
// field is missing) but is not empty (so the helpers do not read it afresh).
const json UNREADABLE_DMI_TABLE = json{{"", json::array()}};

}  // namespace

LinuxHardwareCollector::LinuxHardwareCollector(LinuxCalls sys, bool skip_dmi, json extra_data)
    : HardwareCollector(std::move(extra_data)), sys_(sys), guard_(hardware_log(), false) {
  if (!skip_dmi) {
    try {
      dmi_ = read_dmidecode_data(sys_);
    } catch (const std::exception& e) {
      // One missing tool must not cost the whole document: the firmware's
      // values become empty, and the probes do not start the tool again.
      hardware_log().log(LogLevel::WARNING, "Could not read the DMI table, its values stay empty", e);
      dmi_ = UNREADABLE_DMI_TABLE;
    }
  }
  provide("inv_audio", [this] { inv_audio(); });
  provide("inv_battery", [this] { inv_battery(); });
  provide("inv_bios", [this] { inv_bios(); });
  provide("inv_computer_device_identifier", [this] { inv_computer_device_identifier(); });
  provide("inv_format", [this] { inv_format(); });
  provide("inv_monitor", [this] { inv_monitor(); });
  provide("inv_motherboard", [this] { inv_motherboard(); });
  provide("inv_network", [this] { inv_network(); });
  provide("inv_printers", [this] { inv_printers(); });
  provide("inv_processor", [this] { inv_processor(); });
  provide("inv_product_number", [this] { inv_product_number(); });
  provide("inv_ram", [this] { inv_ram(); });
  provide("inv_serial", [this] { inv_serial(); });
  provide("inv_storage", [this] { inv_storage(); });
  provide("inv_uuid", [this] { inv_uuid(); });
  provide("inv_video", [this] { inv_video(); });
  provide("inv_virtual", [this] { inv_virtual(); });
}

json LinuxHardwareCollector::text(std::string_view name, std::string_view section, std::string_view field,
                                  bool accepts_empty) {
  return guarded_dmi_text(guard_, sys_, name, section, field, dmi_, 0, accepts_empty);
}

json LinuxHardwareCollector::number(std::string_view name, const std::function<json()>& probe) {
  return guard_.run(name, NUMBER, probe);
}

json LinuxHardwareCollector::list_probe(std::string_view name, const std::function<json()>& probe) {
  return guard_.run(name, LIST, probe);
}

json LinuxHardwareCollector::sysfs_devices(std::string_view pattern, std::string_view kind, bool with_memory) {
  json devices = json::array();
  for (const auto& path : path_list(sys_.glob(std::string(pattern)))) {
    json device = json::object();
    if (with_memory) device["memory"] = 0;
    device["device_identifier"] = device_info(sys_, path, kind);
    devices.push_back(std::move(device));
  }
  return devices;
}

void LinuxHardwareCollector::inv_audio() {
  data_["sound_devices"] =
      list_probe("inv_audio", [this] { return sysfs_devices("/sys/class/sound/card[0-9]*", "audio", false); });
}

void LinuxHardwareCollector::inv_battery() {
  data_["battery_info"] = guard_.run("inv_battery", MAP, [this]() -> json {
    const json table = dmi_.empty() ? read_dmidecode_data(sys_) : dmi_;
    if (!table.contains(std::string(BATTERY))) return json::object();
    return json{{"battery_slot", get_dmi_field(sys_, BATTERY, "Location", 0, table)}};
  });
}

void LinuxHardwareCollector::inv_bios() {
  json identifier = empty_device_identifier("bios");
  identifier["vendor_name"] = text("bios_vendor", BIOS, "Vendor");
  data_["bios"] = json{
      {"date", guard_.run("bios_date", TEXT,
                          [this]() -> json {
                            const json date = get_dmi_field(sys_, BIOS, "Release Date", 0, dmi_);
                            if (!date.is_string()) return nullptr;
                            auto iso = parse_bios_date(date.get<std::string>());
                            return text_or_null(iso);
                          })},
      {"version", text("bios_version", BIOS, "Version")},
      {"device_identifier", std::move(identifier)},
  };
}

void LinuxHardwareCollector::inv_computer_device_identifier() {
  json identifier = empty_device_identifier("computer");
  json commercial = guard_.run("device_commercial_name", TEXT, clean_str_probe([this]() -> json {
                                 json version = get_dmi_field(sys_, SYSTEM, "Version", 0, dmi_);
                                 return version == json("Not Specified") ? json(nullptr) : version;
                               }));
  json out = json::object();
  for (auto& [key, value] : identifier.items()) {
    if (key == "vendor_name")
      value = text("computer_manufacturer", SYSTEM, "Manufacturer");
    else if (key == "device_name")
      value = text("computer_model", SYSTEM, "Product Name");
    out[key] = value;
    if (key == "device_name") out["device_commercial_name"] = commercial;
  }
  data_["device_identifier"] = std::move(out);
}

void LinuxHardwareCollector::inv_format() {
  data_["format"] =
      guard_.run("inv_format", TEXT, [this] { return chassis_format(get_dmi_field(sys_, CHASSIS, "Type", 0, dmi_)); });
}

void LinuxHardwareCollector::inv_monitor() {
  data_["monitors"] = list_probe("inv_monitor", [this] { return read_monitors(sys_); });
}

void LinuxHardwareCollector::inv_motherboard() {
  json identifier = empty_device_identifier("motherboard");
  identifier["vendor_name"] = get_motherboard_manufacturer(sys_, dmi_);
  identifier["device_name"] = get_motherboard_model(sys_, dmi_);
  data_["motherboard"] = json{
      {"chassis", get_motherboard_chassis_type(sys_)},
      {"serial", get_motherboard_serial(sys_, dmi_)},
      {"device_identifier", std::move(identifier)},
  };
}

json LinuxHardwareCollector::get_adapter_data(const std::string& path) {
  return guard_.run("get_adapter_data", MAP, [&]() -> json {
    const json properties = udevadm(sys_, path);
    const json id = guard_.run("network_id", TEXT, [&] { return properties.value("INTERFACE", json()); });
    const std::string name = id.is_string() ? id.get<std::string>() : path.substr(path.find_last_of('/') + 1);

    json speed = nullptr;
    json address = nullptr;
    json netmask = nullptr;
    std::optional<std::string> state;
    try {
      state = std::string(strip(read_text(sys_, path + "/operstate")));
    } catch (const std::exception&) {
    }
    if (state == "up" || state == "unknown") {
      speed = guard_.run("network_speed", NUMBER, [&]() -> json {
        try {
          const auto text = strip(read_text(sys_, path + "/speed"));
          std::int64_t mbits = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mbits);
          if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
            throw HoldraError(fmt::format("Not a speed: {}", text));
          return mbits;
        } catch (const std::exception& e) {
          hardware_log().log(LogLevel::WARNING, "Cannot get network speed", e);
          return nullptr;
        }
      });
      address = get_ip4_address(sys_, name);
      netmask = get_ip4_netmask(sys_, name);
    }

    json identifier = device_info(sys_, path, "network");
    identifier["device_name"] = properties.value("ID_MODEL_FROM_DATABASE", json());
    return json{
        {"id", id},
        {"is_virtual", get_virtual_network(id)},
        {"speed", std::move(speed)},
        {"mac", guard_.run("network_mac", TEXT,
                           clean_str_probe([&] { return json(read_text(sys_, path + "/address")); }))},
        {"address", std::move(address)},
        {"netmask", std::move(netmask)},
        {"type", std::string(properties.value("DEVTYPE", json()) == json("wlan") ? NETWORK_TYPE_WIFI
                                                                                 : NETWORK_TYPE_ETHERNET)},
        {"device_identifier", std::move(identifier)},
    };
  });
}

void LinuxHardwareCollector::inv_network() {
  data_["network_adapters"] = list_probe("inv_network", [this] {
    json adapters = json::array();
    for (const auto& path : path_list(sys_.glob(std::string(ADAPTERS_PATH) + "*"))) {
      if (path.ends_with("lo")) continue;
      adapters.push_back(get_adapter_data(path));
    }
    return adapters;
  });
}

void LinuxHardwareCollector::inv_printers() {
  data_["printers"] = list_probe("inv_printers", [this] { return read_printers(sys_); });
}

void LinuxHardwareCollector::inv_processor() {
  json identifier = empty_device_identifier("cpu");
  identifier["vendor_name"] = text("cpu_manufacturer", PROCESSOR, "Manufacturer");
  identifier["device_name"] = text("cpu_version", PROCESSOR, "Version");
  data_["processors"] = json::array({json{
      {"family", text("cpu_family", PROCESSOR, "Family")},
      {"frequency", number("cpu_frequency", [this] { return dmi_number(sys_, PROCESSOR, "Current Speed", dmi_); })},
      {"cores", number("cpu_cores", [this] { return dmi_number(sys_, PROCESSOR, "Core Count", dmi_); })},
      {"device_identifier", std::move(identifier)},
  }});
}

void LinuxHardwareCollector::inv_product_number() {
  data_["product_number"] = text("inv_product_number", SYSTEM, "SKU Number", true);
}

void LinuxHardwareCollector::inv_ram() {
  data_["ram_banks"] = list_probe("inv_ram", [this] {
    return ram_banks(sys_, dmi_.empty() ? read_dmidecode_data(sys_) : dmi_, guard_);
  });
}

void LinuxHardwareCollector::inv_serial() {
  auto [serial, serials] = get_hardware_serial(sys_, dmi_);
  data_["serial"] = serial;
  data_["serials"] = serials;
}

void LinuxHardwareCollector::inv_storage() {
  data_["storages"] = list_probe("inv_storage", [this] { return read_storages(sys_); });
}

void LinuxHardwareCollector::inv_uuid() { data_["uuid"] = text("inv_uuid", SYSTEM, "UUID"); }

void LinuxHardwareCollector::inv_video() {
  data_["video_adapters"] =
      list_probe("inv_video", [this] { return sysfs_devices("/sys/class/graphics/fb[0-9]*", "video", true); });
}

void LinuxHardwareCollector::inv_virtual() {
  data_["virtual"] = guard_.run("inv_virtual", TEXT, [this] {
    const json product = get_dmi_field(sys_, SYSTEM, "Product Name", 0, dmi_);
    if (product.is_string() && iexists_string("Virtual Machine", product.get<std::string>()))
      return virtual_vendor(product, get_dmi_field(sys_, SYSTEM, "Manufacturer", 0, dmi_));
    return virtual_vendor(product, nullptr);
  });
}

}  // namespace holdra
