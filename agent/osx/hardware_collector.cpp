#include "osx/hardware_collector.h"

#include <charconv>
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"

namespace holdra {

namespace {

const GuardSpec TEXT{{Kind::Text}};
const GuardSpec NUMBER{{Kind::Int}};
const GuardSpec LIST{{Kind::List}};

Logger& hardware_log() {
  static const auto log = get_logger("tavrin-ostrel-agent");
  return *log;
}

const std::string SP_HARDWARE = "SPHardwareDataType";
const std::string SP_DISPLAYS = "SPDisplaysDataType";
const std::string SP_ETHERNET = "SPEthernetDataType";
const std::string SP_NVME = "SPNVMeDataType";

std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<double> decimal_number(std::string_view text) {
  double n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(n)) return std::nullopt;
  return n;
}

std::string first_word(const json& value) {
  if (!value.is_string()) return {};
  const auto words = split_words(value.get_ref<const std::string&>());
  return words.empty() ? std::string() : std::string(words.front());
}

// A key's text, or "" (which the guards report as null).
json text_of(const json& record, const char* key) {
  const json value = record.is_object() ? record.value(key, json()) : json();
  return value.is_string() ? value : json("");
}

json strip_text(const json& value) {
  return value.is_string() ? json(std::string(strip(value.get_ref<const std::string&>()))) : value;
}

// The text without its first two characters ("0x"), or null.
json without_hex_prefix(const json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() <= 2) return nullptr;
  return value.get<std::string>().substr(2);
}

json plist_of(const OsxTools& tools, const Pipeline& pipeline) {
  const json out = tools.execute_command(pipeline);
  if (!out.is_string()) throw PlistError(fmt::format("No output from {}", pipeline_text(pipeline)));
  return parse_plist(out.get<std::string>());
}

}  // namespace

Pipeline profiler(const std::string& data_type, std::vector<std::vector<std::string>> filters) {
  Pipeline pipeline{{"system_profiler", data_type}};
  for (auto& filter : filters) pipeline.push_back(std::move(filter));
  return pipeline;
}

// ---- Pure rules --------------------------------------------------------------

json virtual_vendor_in(std::string_view vendor_lines) {
  for (auto vendor : {VIRTUALBOX_STR, ORACLE_STR, VMWARE_STR, PARALLELS_STR, XEN_STR})
    if (vendor_lines.find(vendor) != std::string_view::npos) return std::string(vendor);
  return nullptr;
}

json nested_memory_items(const json& listing) {
  const json items = profiler_items(listing);
  if (items.empty() || !items[0].is_object()) return nullptr;
  const json nested = items[0].value("_items", json());
  if (!nested.is_array() || nested.empty()) return nullptr;
  return nested;
}

json ram_banks_of(const json& items) {
  json banks = json::array();
  if (!items.is_array()) return banks;
  const ValueGuard guard(hardware_log(), false);
  std::size_t number = 0;
  for (const auto& item : items) {
    ++number;
    const json size = item.is_object() && item.contains("dimm_size") ? item["dimm_size"] : text_of(item, "SPMemoryDataType");
    json identifier = empty_device_identifier(RAM_BANK_KIND);
    identifier["vendor_name"] = guard.run("ram_manufacturer", TEXT, [&] { return text_of(item, "dimm_manufacturer"); });
    banks.push_back(json{
        // "8 GB": 8192 MB. A slot without a module ("empty") has no capacity.
        {"capacity", guard.run("ram_capacity", NUMBER,
                               [&]() -> json {
                                 const auto gb = decimal_number(first_word(size));
                                 if (!gb || *gb < 0 || *gb > 1e12) return nullptr;
                                 return static_cast<std::int64_t>(*gb * 1024);
                               })},
        {"bank", fmt::format("BANK {}", number)},
        {"speed", guard.run("ram_speed", NUMBER,
                            [&]() -> json {
                              const auto speed = whole_number(first_word(text_of(item, "dimm_speed")));
                              return speed ? json(*speed) : json(nullptr);
                            })},
        {"type", guard.run("ram_type", TEXT, [&] { return text_of(item, "dimm_type"); })},
        {"width", 0},
        {"serial", guard.run("ram_serial", TEXT, [&] { return text_of(item, "dimm_serial_number"); })},
        {"device_identifier", std::move(identifier)},
    });
  }
  return banks;
}

json interface_kinds(std::string_view hardware_ports) {
  json kinds = json::object();
  std::string port;
  for (const auto& line : split_lines(hardware_ports)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = strip(line.substr(0, colon));
    const std::string_view value = strip(line.substr(colon + 1));
    if (key == "Hardware Port") {
      port = std::string(value);
    } else if (key == "Device" && !value.empty() && !kinds.contains(std::string(value))) {
      const std::string name(value);
      if (port.find("Wi-Fi") != std::string::npos || port.find("AirPort") != std::string::npos)
        kinds[name] = std::string(NETWORK_TYPE_WIFI);
      else if (port.find("Ethernet") != std::string::npos || port.find("LAN") != std::string::npos)
        kinds[name] = std::string(NETWORK_TYPE_ETHERNET);
      else
        kinds[name] = name;
    }
  }
  return kinds;
}

std::string default_interface_kind(const std::string& interface) {
  if (interface == "en0") return std::string(NETWORK_TYPE_ETHERNET);
  if (interface == "en1") return std::string(NETWORK_TYPE_WIFI);
  return interface;
}

json media_speed(const json& text) {
  if (!text.is_string()) return nullptr;
  const auto speed = whole_number(strip(text.get_ref<const std::string&>()));
  return speed ? json(*speed) : json(nullptr);
}

json disks_of(const json& listing) {
  json disks = json::array();
  const json items = profiler_items(listing);
  if (items.empty() || !items[0].is_object()) return disks;
  const json devices = items[0].value("_items", json::array());
  if (!devices.is_array()) return disks;
  for (const auto& device : devices) {
    if (!device.is_object() || !device.contains("device_model") || device.value("removable_media", json()) != "no")
      continue;
    const json model = strip_text(device["device_model"]);
    json identifier = empty_device_identifier("storage");
    identifier["vendor_name"] = device.value("vendor", json());
    identifier["device_name"] = model;
    json capacity = nullptr;
    if (const json bytes = device.value("size_in_bytes", json()); bytes.is_number_integer())
      capacity = bytes.get<std::int64_t>() / 1048576;
    disks.push_back(json{
        {"type", device.value("spsata_medium_type", json())},
        {"caption", model},
        {"serial", strip_text(device.value("device_serial", json()))},
        {"capacity", std::move(capacity)},
        {"available", nullptr},
        {"description", nullptr},
        {"name", strip_text(device.value("_name", json()))},
        {"device_identifier", std::move(identifier)},
    });
  }
  return disks;
}

json boot_volume_free_mb(std::string_view diskutil_info) {
  static const std::vector<std::string_view> keys = {"Volume Free Space", "Volume Available Space",
                                                     "Container Available Space", "Container Free Space"};
  for (const auto& line : split_lines(diskutil_info)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = strip(line.substr(0, colon));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    // "Container Free Space: 120.5 GB (129388453888 Bytes) (exactly ...)": the word before "Bytes)".
    const auto words = split_words(line.substr(colon + 1));
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] != "Bytes)") continue;
      std::string_view number = words[i - 1];
      if (number.starts_with('(')) number.remove_prefix(1);
      const auto bytes = whole_number(number);
      return bytes ? json(*bytes / 1024 / 1024) : json(nullptr);
    }
    return nullptr;
  }
  return nullptr;
}

namespace {

enum class Answer { Yes, No, Unknown };

Answer yes_no(const json& value) {
  if (value == json(true) || value == json("Yes")) return Answer::Yes;
  if (value == json(false) || value == json("No")) return Answer::No;
  return Answer::Unknown;
}

}  // namespace

json volume_encryption(const json& volume) {
  auto attribute = [&](const char* key) { return volume.is_object() ? volume.value(key, json()) : json(); };
  if (yes_no(attribute("FileVault")) == Answer::Yes) {
    return json{{"encrypted", true},
                {"encryption_algorithm", std::string(*encryption_method_name(6))},
                {"encryption_program", std::string(FILEVAULT)}};
  }
  Answer encrypted = yes_no(attribute("Encryption"));
  if (encrypted == Answer::Unknown) encrypted = yes_no(attribute("Encrypted"));
  // Without FileVault a volume counts as not encrypted whenever that is known.
  return json{{"encrypted", encrypted == Answer::Unknown ? json(nullptr) : json(false)},
              {"encryption_algorithm", ""},
              {"encryption_program", ""}};
}

json volumes_by_device(const json& listing) {
  json volumes = json::object();
  const json containers = listing.is_object() ? listing.value("Containers", json()) : json();
  if (!containers.is_array()) throw PlistError("The listing has no containers");
  for (const auto& container : containers) {
    const json list = container.is_object() ? container.value("Volumes", json()) : json();
    if (!list.is_array()) continue;
    for (const auto& volume : list) {
      const json id = volume.is_object() ? volume.value("DeviceIdentifier", json()) : json();
      if (id.is_string()) volumes[id.get<std::string>()] = volume;
    }
  }
  return volumes;
}

// ---- Shared operations ---------------------------------------------------------

json get_network_adapters(const OsxTools& tools) {
  Pipeline pipeline{{"ifconfig", "-a"}};
  for (const char* dropped :
       {"lo", "vmnet", "Iface", "inet", "status", "media", "ether", "inet", "lladdr", "options"})
    pipeline.push_back({"grep", "-v", dropped});
  pipeline.push_back({"awk", "{print $1}"});
  const std::string out = tools.output_text(pipeline);
  json names = json::array();
  std::string without_colons;
  for (char c : out)
    if (c != ':') without_colons += c;
  for (const auto& line : split_lines(without_colons)) names.push_back(std::string(line));
  return names;
}

json get_mac(const OsxTools& tools, const std::string& interface) {
  // The "ether" line alone: a media line may name energy-efficient-ethernet.
  return tools.execute_command({{"ifconfig", interface}, {"awk", "$1 == \"ether\" {print $2}"}});
}

json get_ip(const OsxTools& tools, const std::string& interface) {
  return tools.output_text({{"ifconfig", interface}, {"grep", "inet"}, {"grep", "-v", "inet6"}, {"awk", "{print $2}"}});
}

namespace {

json guarded_text(const char* name, const std::function<json()>& probe) {
  return ValueGuard(hardware_log(), false).run(name, TEXT, clean_str_probe(probe));
}

Pipeline ioreg_field(const std::string& field) {
  return {{"ioreg", "-l"},
          {"awk", "/" + field + "/ { split($0, line, \"\\\"\"); printf(\"%s\\n\", line[4]); }"}};
}

}  // namespace

json get_computer_manufacturer(const OsxTools&) { return std::string(COMPUTER_MANUFACTURER); }

json get_computer_model(const OsxTools& tools) {
  return guarded_text("get_computer_model", [&] {
    return tools.execute_command(profiler(SP_HARDWARE, {{"grep", "Model Identifier"}, {"awk", "{print $3}"}}));
  });
}

json get_motherboard_serial(const OsxTools& tools) {
  return guarded_text("get_motherboard_serial", [&] { return tools.execute_command(ioreg_field("IOPlatformSerialNumber")); });
}

json get_motherboard_model(const OsxTools& tools) {
  return guarded_text("get_motherboard_model", [&] {
    return tools.execute_command(profiler(SP_HARDWARE, {{"grep", "Model Identifier:"}, {"awk", "{print $3,$4,$5}"}}));
  });
}

json get_motherboard_chassis(const OsxTools& tools) {
  return guarded_text("get_motherboard_chassis", [&] { return tools.execute_command(ioreg_field("board-id")); });
}

// ---- OSXHardwareCollector ------------------------------------------------------

OSXHardwareCollector::OSXHardwareCollector(OsxTools tools, json extra_data)
    : HardwareCollector(std::move(extra_data)), tools_(tools), guard_(hardware_log(), false) {
  provide("inv_audio", [this] { inv_audio(); });
  provide("inv_bios", [this] { inv_bios(); });
  provide("inv_computer_device_identifier", [this] { inv_computer_device_identifier(); });
  provide("inv_format", [this] { inv_format(); });
  provide("inv_monitor", [this] { inv_monitor(); });
  provide("inv_motherboard", [this] { inv_motherboard(); });
  provide("inv_network", [this] { inv_network(); });
  provide("inv_printers", [this] { inv_printers(); });
  provide("inv_processor", [this] { inv_processor(); });
  provide("inv_ram", [this] { inv_ram(); });
  provide("inv_serial", [this] { inv_serial(); });
  provide("inv_storage", [this] { inv_storage(); });
  provide("inv_uuid", [this] { inv_uuid(); });
  provide("inv_video", [this] { inv_video(); });
  provide("inv_virtual", [this] { inv_virtual(); });
}

json OSXHardwareCollector::text(std::string_view name, const Pipeline& pipeline) {
  return guard_.run(name, TEXT, clean_str_probe([&] { return tools_.execute_command(pipeline); }));
}

void OSXHardwareCollector::inv_audio() {
  data_["sound_devices"] = guard_.run("inv_audio", LIST, [this] {
    json devices = json::array();
    try {
      const json items = profiler_items(plist_of(tools_, {{"system_profiler", "SPAudioDataType", "-xml"}}));
      const json entries = !items.empty() && items[0].is_object() ? items[0].value("_items", json::array()) : json();
      if (!entries.is_array()) return devices;
      for (const auto& entry : entries) {
        json identifier = empty_device_identifier("audio");
        identifier["vendor_name"] = entry.value("coreaudio_device_manufacturer", json());
        identifier["device_name"] = entry.value("_name", json());
        devices.push_back(json{{"device_identifier", std::move(identifier)}});
      }
    } catch (const std::exception& e) {
      hardware_log().log(LogLevel::WARNING, "Could not read the audio devices", e);
      return json::array();
    }
    return devices;
  });
}

void OSXHardwareCollector::inv_bios() {
  json identifier = empty_device_identifier("bios");
  identifier["vendor_name"] = std::string(BIOS_MANUFACTURER);
  data_["bios"] = json{
      {"date", "2000-01-01"},
      {"version", text("bios_version", profiler(SP_HARDWARE, {{"grep", "Boot ROM"}, {"awk", "{print $4}"}}))},
      {"device_identifier", std::move(identifier)},
  };
}

void OSXHardwareCollector::inv_computer_device_identifier() {
  json identifier = empty_device_identifier("computer");
  identifier["vendor_name"] = std::string(COMPUTER_MANUFACTURER);
  identifier["device_name"] = get_computer_model(tools_);
  data_["device_identifier"] = std::move(identifier);
}

void OSXHardwareCollector::inv_format() {
  data_["format"] = guard_.run("inv_format", TEXT, [this]() -> json {
    const json book = tools_.execute_command(profiler(SP_HARDWARE, {{"grep", "Model Identifier"}, {"grep", "Book"}}));
    if (book.is_string() && !book.get_ref<const std::string&>().empty()) return std::string(FORMAT_NOTEBOOK);
    hardware_log().debug(
        "The format could not be validated according to the model. We will check if the battery is installed.");
    const json battery = tools_.execute_command(
        {{"ioreg", "-c", "AppleSmartBattery", "-r"}, {"awk", "/BatteryInstalled/ {print $3}"}});
    const bool installed = battery.is_string() && !battery.get_ref<const std::string&>().empty();
    return std::string(installed ? FORMAT_NOTEBOOK : FORMAT_DESKTOP);
  });
}

void OSXHardwareCollector::inv_monitor() {
  data_["monitors"] = guard_.run("inv_monitor", LIST, [this] {
    json monitors = json::array();
    const std::string out = tools_.output_text(
        {{"ioreg", "-lw0", "-r", "-c", "IODisplayConnect", "-n", "display0", "-d", "2"}, {"grep", "IODisplayEDID"}});
    for (const auto& line : split_lines(out)) {
      const auto open = line.find('<');
      const auto close = open == std::string_view::npos ? open : line.find('>', open + 1);
      if (close == std::string_view::npos) return json::array();
      monitors.push_back(json{{"edid", std::string(line.substr(open + 1, close - open - 1))}});
    }
    return monitors;
  });
}

void OSXHardwareCollector::inv_motherboard() {
  json identifier = empty_device_identifier("motherboard");
  identifier["vendor_name"] = "Apple";
  identifier["device_name"] = get_motherboard_model(tools_);
  data_["motherboard"] = json{
      {"chassis", get_motherboard_chassis(tools_)},
      {"serial", get_motherboard_serial(tools_)},
      {"device_identifier", std::move(identifier)},
  };
}

void OSXHardwareCollector::inv_network() {
  data_["network_adapters"] = guard_.run("inv_network", LIST, [this] {
    json adapters = json::array();
    const json ports = tools_.execute_command({{"networksetup", "-listallhardwareports"}});
    const json kinds = ports.is_string() ? interface_kinds(ports.get<std::string>()) : json::object();
    for (const auto& name_value : get_network_adapters(tools_)) {
      const std::string name = name_value.get<std::string>();
      const json mac = guard_.run("network_mac", TEXT, clean_str_probe([&] { return get_mac(tools_, name); }));
      if (mac.is_null()) continue;
      json identifier = empty_device_identifier("network");
      identifier["device_name"] = name;
      const json bsd_name =
          tools_.execute_command(profiler(SP_ETHERNET, {{"grep", "BSD name"}, {"awk", "{print $3 $4}"}}));
      if (bsd_name == json(name)) {
        auto id = [&](const char* pattern, const char* field) {
          return without_hex_prefix(tools_.execute_command(profiler(SP_ETHERNET, {{"grep", pattern}, {"awk", field}})));
        };
        identifier["kind"] = "pci";
        identifier["vendor_id"] = id("  Vendor ID:", "{print $3}");
        identifier["device_id"] = id("Device ID:", "{print $3}");
        identifier["subsystem_vendor_id"] = id("Subsystem Vendor ID:", "{print $4}");
        identifier["subsystem_device_id"] = id("Subsystem ID:", "{print $3}");
      }
      const json address = get_ip(tools_, name);
      adapters.push_back(json{
          {"id", name},
          {"is_virtual", get_virtual_network(name)},
          {"speed", guard_.run("network_speed", NUMBER,
                               [&] {
                                 return media_speed(tools_.execute_command({{"ifconfig", name},
                                                                            {"grep", "media:"},
                                                                            {"sed", "s/.*(//"},
                                                                            {"sed", "s/ .*//"},
                                                                            {"sed", "s/baseT/ MBit\\/s/"},
                                                                            {"awk", "{print $1}"}}));
                               })},
          {"mac", mac},
          {"address", address.is_string() ? address : json("")},
          {"netmask", text("network_netmask",
                           {{"ipconfig", "getpacket", name}, {"grep", "subnet"}, {"awk", "{print $3}"}})},
          {"type", kinds.contains(name) ? kinds[name] : json(default_interface_kind(name))},
          {"device_identifier", std::move(identifier)},
      });
    }
    return adapters;
  });
}

void OSXHardwareCollector::inv_printers() {
  data_["printers"] = guard_.run("inv_printers", LIST, [this] {
    json printers = json::array();
    try {
      for (const auto& printer : profiler_items(plist_of(tools_, {{"system_profiler", "-xml", "SPPrintersDataType"}}))) {
        const json uri = printer.is_object() ? printer.value("uri", json()) : json();
        if (!uri.is_string() || uri.get_ref<const std::string&>().empty()) continue;
        json identifier = empty_device_identifier("printer");
        identifier["device_name"] = printer.value("ppd", json());
        printers.push_back(json{{"name", printer.value("_name", json())},
                                {"port", uri},
                                {"is_virtual", is_virtual_printer(uri)},
                                {"device_identifier", std::move(identifier)}});
      }
    } catch (const std::exception& e) {
      hardware_log().log(LogLevel::WARNING, "Could not read the printers", e);
      return json::array();
    }
    return printers;
  });
}

void OSXHardwareCollector::inv_processor() {
  json name = text("cpu_name", {{"sysctl", "-n", "machdep.cpu.brand_string"}});
  if (name.is_null())
    name = text("cpu_name", profiler(SP_HARDWARE, {{"grep", "Processor Name:"}, {"awk", "{print $3,$4,$5,$6}"}}));
  json vendor = text("cpu_vendor", {{"sysctl", "-n", "machdep.cpu.vendor"}});
  if (vendor.is_null() && name.is_string() && ascii_lower(name.get<std::string>()).starts_with("apple m"))
    vendor = "Apple";
  json identifier = empty_device_identifier("cpu");
  identifier["vendor_name"] = vendor;
  identifier["device_name"] = name;
  data_["processors"] = json::array({json{
      {"family", name},
      {"frequency", guard_.run("cpu_frequency", NUMBER,
                               [this]() -> json {
                                 const json mhz = tools_.execute_command(profiler(
                                     SP_HARDWARE, {{"grep", "Processor Speed:"}, {"awk", "{print $3*1000}"}}));
                                 if (!mhz.is_string()) return nullptr;
                                 const std::string digits(strip(mhz.get_ref<const std::string&>()));
                                 if (digits.find_first_not_of("0123456789") != std::string::npos) return nullptr;
                                 const auto n = whole_number(digits);
                                 return n ? json(*n) : json(nullptr);
                               })},
      {"cores", guard_.run("cpu_cores", NUMBER,
                           [this]() -> json {
                             const auto n = whole_number(strip(tools_.output_text(
                                 profiler(SP_HARDWARE, {{"grep", "Cores:"}, {"awk", "{printf $5}"}}))));
                             return n ? json(*n) : json(nullptr);
                           })},
      {"device_identifier", std::move(identifier)},
  }});
}

void OSXHardwareCollector::inv_ram() {
  data_["ram_banks"] = guard_.run("inv_ram", LIST, [this]() -> json {
    try {
      json items = nested_memory_items(plist_of(tools_, {{"system_profiler", "-xml", "SPMemoryDataType"}}));
      if (!items.is_null()) {
        hardware_log().debug("Found more than one ram bank");
      } else {
        hardware_log().debug("Probably running on a mac with M1 chipset");
        items = profiler_items(plist_of(tools_, {{"arch", "-arm64", "system_profiler", "-xml", "SPMemoryDataType"}}));
      }
      return ram_banks_of(items);
    } catch (const std::exception& e) {
      hardware_log().log(LogLevel::WARNING, "Could not read the memory banks", e);
      return json::array();
    }
  });
}

void OSXHardwareCollector::inv_serial() { data_["serial"] = ""; }

void OSXHardwareCollector::inv_storage() {
  data_["storages"] = guard_.run("inv_storage", LIST, [this] { return _inv_get_storage_devices(); });
}

namespace {

// The mounted file systems with their sizes and encryption.
json partitions_of(const OsxTools& tools) {
  json volumes = json::object();
  for (const char* kind : {"apfs", "cs"}) {
    try {
      volumes.update(volumes_by_device(plist_of(tools, {{"diskutil", kind, "list", "-plist"}})));
    } catch (const std::exception& e) {
      hardware_log().log(LogLevel::DEBUG, fmt::format("No plist found for {} disks", kind), e);
    }
  }
  json partitions = json::array();
  const json mounted = tools.sys().mounted_file_systems();
  if (!mounted.is_array()) return partitions;
  for (const auto& fs : mounted) {
    if (!fs.is_object()) continue;
    const std::int64_t total = fs.value("total", std::int64_t{0});
    if (total <= 0) continue;
    const std::string label = fs.value("device", "");
    const std::string device = label.substr(label.find_last_of('/') + 1);
    json volume = volumes.value(device, json());
    if (volume.is_null()) {
      const json info = tools.execute_command({{"diskutil", "info", label}});
      if (info.is_string())
        volume = key_value_lines(info.get<std::string>());
      else
        hardware_log().debug("Could not get disk util info from device {}", label);
    }
    const std::int64_t size = total / 1048576;
    json available = nullptr;
    if (volume.is_object() && volume.value("CapacityInUse", json()).is_number_integer()) {
      hardware_log().debug("Using diskutil data for available space in disks");
      std::int64_t free = 0;
      if (!__builtin_sub_overflow(total, volume["CapacityInUse"].get<std::int64_t>(), &free)) available = free / 1048576;
    } else {
      hardware_log().debug("{} could not be found in diskutil list", label);
      hardware_log().info("Using the mounted file system's own figures for the available space of {}", label);
      available = fs.value("free", std::int64_t{0}) / 1048576;
    }
    json partition = json{{"label", label},
                          {"path", fs.value("mountpoint", json())},
                          {"file_system", fs.value("fstype", json())},
                          {"size", size},
                          {"available", std::move(available)}};
    partition.update(volume_encryption(volume));
    partitions.push_back(std::move(partition));
  }
  return partitions;
}

}  // namespace

json OSXHardwareCollector::_inv_get_storage_devices() {
  json disks = json::array();
  for (const char* data_type : {"SPSerialATADataType", "SPNVMeDataType"}) {
    try {
      for (auto& disk : disks_of(plist_of(tools_, {{"system_profiler", "-xml", data_type}}))) disks.push_back(disk);
    } catch (const std::exception& e) {
      hardware_log().log(LogLevel::WARNING, "Couldn't find any xml storage data from this source", e);
    }
  }
  if (disks.empty()) return disks;
  const json free_info = tools_.execute_command({{"diskutil", "info", "/"}});
  const json available = free_info.is_string() ? boot_volume_free_mb(free_info.get<std::string>()) : json(nullptr);
  // The first description line without its first word; the blank that word
  // leaves stays, so only a blank description counts as missing.
  json description = tools_.execute_command(
      profiler(SP_NVME, {{"grep", "Description:"}, {"awk", "{$1=\"\"; print}"}, {"sed", "-n", "1p"}}));
  if (description.is_string() && strip(description.get_ref<const std::string&>()).empty()) description = nullptr;
  for (auto& disk : disks) {
    disk["available"] = available;
    disk["description"] = description;
  }
  json partitions = guard_.run("partitions", LIST, [this] { return partitions_of(tools_); });
  disks[0]["partitions"] = std::move(partitions);
  return disks;
}

void OSXHardwareCollector::inv_uuid() {
  data_["uuid"] = guard_.run("inv_uuid", TEXT, [this]() -> json {
    const json out = tools_.execute_command(profiler(SP_HARDWARE, {{"awk", "/UUID/ { print $3; }"}}));
    if (!out.is_string()) return nullptr;
    std::string uuid;
    for (char c : out.get<std::string>())
      if (c != '\n' && c != '\r') uuid += c;
    return uuid;
  });
}

void OSXHardwareCollector::inv_video() {
  data_["video_adapters"] = guard_.run("inv_video", LIST, [this] {
    static const std::regex memory_pattern("([0-9]+) M");
    static const std::regex device_pattern("0x(....)");
    json memory = nullptr;
    const std::string vram = tools_.output_text(profiler(SP_DISPLAYS, {{"grep", "VRAM"}}));
    if (std::smatch m; std::regex_search(vram, m, memory_pattern)) {
      if (auto n = whole_number(m[1].str())) memory = *n;
    }
    json device_id = nullptr;
    const std::string devices = tools_.output_text(profiler(SP_DISPLAYS, {{"grep", "Device ID"}}));
    if (std::smatch m; std::regex_search(devices, m, device_pattern)) device_id = m[1].str();
    const json vendor = text("video_vendor", profiler(SP_DISPLAYS, {{"grep", "Vendor"}, {"awk", "{print $2}"}}));
    json identifier = empty_device_identifier("pci");
    identifier["vendor_id"] = vendor;
    identifier["device_id"] = device_id;
    identifier["vendor_name"] = vendor;
    identifier["device_name"] =
        text("video_name", profiler(SP_DISPLAYS, {{"grep", "Chipset Model:"}, {"awk", "{print $3,$4,$5,$6}"}}));
    return json::array({json{{"memory", std::move(memory)}, {"device_identifier", std::move(identifier)}}});
  });
}

void OSXHardwareCollector::inv_virtual() {
  data_["virtual"] = guard_.run("inv_virtual", TEXT, [this] {
    return virtual_vendor_in(
        tools_.output_text({{"ioreg", "-l"}, {"grep", "-e", "Manufacturer", "-e", "Vendor Name"}}));
  });
}

}  // namespace holdra
