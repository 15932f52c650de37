#include "windows/wmi.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/base/wql.h"

namespace holdra {

namespace {

constexpr std::string_view PATH_PROPERTY = "__PATH";

// The selection as the routed call takes it: null for every property.
json selection(const json& fields) {
  if (!fields.is_array() || fields.empty()) return nullptr;
  return fields;
}

json as_list(const json& rows) { return rows.is_array() ? rows : json::array(); }

bool non_empty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

std::string python_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + texts[i] + "'";
  }
  return out + "]";
}

void convert_datetimes(json& records, std::span<const std::string_view> names) {
  for (auto& record : records) {
    for (std::string_view name : names) {
      auto found = record.find(name);
      if (found != record.end() && !found->is_null() && !(found->is_string() && found->get_ref<const std::string&>().empty()))
        *found = format_cim_datetime(*found);
    }
  }
}

// A record of an instance of `class_name`, its uint32 properties read as unsigned.
json class_record(std::string_view class_name, const json& instance, const json& fields = nullptr) {
  json record = wmi_to_object(instance, fields);
  read_uint32_properties(class_name, record);
  return record;
}

// The class a WQL "SELECT ... FROM class ..." query reads; "" when it names none.
std::string queried_class(std::string_view query) {
  const std::vector<std::string_view> words = split_words(query);
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (ascii_lower(words[i]) == "from") return std::string(words[i + 1]);
  return {};
}

// Two object paths name the same instance: their class and keys (after the
// server and namespace, which WMI writes in either case) are equal, without
// regard to case as WMI compares them.
bool same_object_path(const json& a, const json& b) {
  if (!a.is_string() || !b.is_string()) return false;
  const auto relative = [](const std::string& path) {
    const auto colon = path.find(':');
    return ascii_lower(colon == std::string::npos ? std::string_view(path) : std::string_view(path).substr(colon + 1));
  };
  return relative(a.get_ref<const std::string&>()) == relative(b.get_ref<const std::string&>());
}

}  // namespace

json wmi_to_object(const json& instance, const json& fields) {
  json record = json::object();
  if (!instance.is_object()) return record;
  const json chosen = selection(fields);
  if (chosen.is_null()) {
    for (auto it = instance.begin(); it != instance.end(); ++it)
      if (it.key() != PATH_PROPERTY) record[it.key()] = it.value();
    return record;
  }
  for (const auto& name : chosen) {
    if (!name.is_string()) continue;
    auto found = instance.find(name.get_ref<const std::string&>());
    if (found != instance.end()) record[name.get<std::string>()] = *found;
  }
  return record;
}

json unsigned_uint32(const json& value) {
  if (!value.is_number_integer() || value.is_number_unsigned()) return value;
  const std::int64_t n = value.get<std::int64_t>();
  if (n >= 0 || n < INT32_MIN) return value;
  return static_cast<std::uint64_t>(n + (std::int64_t{1} << 32));
}

void read_uint32_properties(std::string_view class_name, json& record) {
  if (!record.is_object()) return;
  const std::string lowered = ascii_lower(class_name);
  for (const auto& property : WMI_UINT32_PROPERTIES) {
    if (ascii_lower(property.class_name) != lowered) continue;
    auto found = record.find(property.name);
    if (found != record.end()) *found = unsigned_uint32(*found);
  }
}

std::string get_ram_type(const json& code) {
  static const std::array<std::string_view, 26> NAMES = {
      "Unknown", "Other",  "DRAM",  "Synchronous DRAM", "Cache DRAM", "EDO",    "EDRAM", "VRAM",  "SRAM",
      "RAM",     "ROM",    "Flash", "EEPROM",           "FEPROM",     "EPROM",  "CDRAM", "3DRAM", "SDRAM",
      "SGRAM",   "RDRAM",  "DDR",   "DDR2",             "DDR2 FB-DIMM", "",     "DDR3",  "FBD2"};
  if (!code.is_number_integer()) return "Unknown";
  const std::int64_t n = code.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                         code.get<std::uint64_t>(), NAMES.size()))
                                                   : code.get<std::int64_t>();
  if (n < 0 || n >= static_cast<std::int64_t>(NAMES.size()) || NAMES[static_cast<std::size_t>(n)].empty())
    return "Unknown";
  return std::string(NAMES[static_cast<std::size_t>(n)]);
}

json format_cim_datetime(const json& value) {
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  return format_date(std::string_view(text).substr(0, 14), "%Y%m%d%H%M%S", FMT_DATETIME);
}

Wmi::Wmi(SystemCalls& sys, bool available) : sys_(sys), available_(available), log_(*get_logger("wmi")) {}

ValueGuard Wmi::guard() const { return ValueGuard(log_, sys_.platform() == WINDOWS_PLATFORM); }

bool Wmi::is_working() const {
  if (!available_) {
    log_.warning("WMI is not available!");
    return false;
  }
  if (sys_.service_status(std::string(WMI_SERVICE_NAME)) == SERVICE_RUNNING) return true;
  log_.warning("WMI service is not running!");
  return false;
}

bool Wmi::raise_when_wmi_is_not_working() const {
  if (!is_working()) throw WMIexception(std::string(WMI_NOT_RUNNING));
  return true;
}

json Wmi::records(std::string_view wmi_namespace, std::string_view class_name, const json& fields,
                  const json& filters) const {
  if (!available_) return json::array();
  const json rows =
      sys_.wmi_query(std::string(wmi_namespace), std::string(class_name), selection(fields), filters);
  if (rows.is_null()) {
    // No class object came back (a recording that never asked for it included).
    log_.error("Cannot find wmi class");
    return json::array();
  }
  json out = json::array();
  for (const auto& row : as_list(rows)) out.push_back(class_record(class_name, row, fields));
  return out;
}

json Wmi::query_records(std::string_view wmi_namespace, std::string_view class_name, const std::string& query,
                        const json& fields) const {
  if (!available_) return json::array();
  json out = json::array();
  for (const auto& row : as_list(sys_.wmi_wql(std::string(wmi_namespace), query, selection(fields))))
    out.push_back(class_record(class_name, row, fields));
  return out;
}

json Wmi::info(const std::string& class_name, const std::optional<std::string>& wmi_namespace, const json& fields,
               const json& filters) const {
  json out = records(wmi_namespace.value_or(std::string(WMI_DEFAULT_NAMESPACE)), class_name, fields,
                     filters.is_object() ? filters : json::object());
  log_.info("{} things found", out.size());
  return out;
}

json Wmi::info_by_query(const std::string& query, const json& fields,
                        const std::optional<std::string>& wmi_namespace) const {
  json out = query_records(wmi_namespace.value_or(std::string(WMI_DEFAULT_NAMESPACE)), queried_class(query), query,
                           fields);
  log_.info("{} things found", out.size());
  return out;
}

json Wmi::info(const WmiClass& query, const json& fields) const {
  log_.info("{}", query.log_line);
  return records(query.wmi_namespace, query.class_name, fields);
}

json Wmi::monitors(const json& fields) const {
  log_.info("Getting monitors info");
  json out = records(WMI_DEFAULT_NAMESPACE, "Win32_PnPEntity", fields, json{{"Service", "monitor"}});
  log_.info("{} monitors found", out.size());
  return out;
}

json Wmi::storage(const json& fields) const {
  log_.info("Getting storage info");
  return json{{"disk_drives", disk_drives(fields)},
              {"tape", info(wmi_classes::TapeDrives, fields)},
              {"optical", info(wmi_classes::OpticalDiskDrives, fields)}};
}

json Wmi::disk_drives(const json& fields) const {
  log_.info("Getting disk drives info");
  json out = json::array();
  if (!available_) return out;
  const std::string cimv2(WMI_DEFAULT_NAMESPACE);
  const json disks = as_list(sys_.wmi_query(cimv2, "Win32_DiskDrive", selection(fields), json::object(), true));
  // The associations are enumerated and joined here rather than asked with
  // "ASSOCIATORS OF" per disk and partition: fewer queries, and the same
  // answer from every WMI (Wine's follows no association of a disk that way).
  json drive_partitions = json::array();
  json partition_volumes = json::array();
  json volumes = json::array();
  if (!disks.empty()) {
    const json ends = json::array({"Antecedent", "Dependent"});
    drive_partitions = as_list(sys_.wmi_query(cimv2, "Win32_DiskDriveToDiskPartition", ends, json::object()));
    partition_volumes = as_list(sys_.wmi_query(cimv2, "Win32_LogicalDiskToPartition", ends, json::object()));
    if (!partition_volumes.empty())
      volumes = as_list(sys_.wmi_query(cimv2, "Win32_LogicalDisk", nullptr, json::object(), true));
  }
  // The instances one end of the associations names at the other end.
  const auto associated = [](const json& associations, const json& path) {
    json found = json::array();
    for (const auto& association : associations)
      if (association.is_object() && same_object_path(association.value("Antecedent", json()), path))
        found.push_back(association.value("Dependent", json()));
    return found;
  };
  for (const auto& disk : disks) {
    json record = class_record("Win32_DiskDrive", disk, fields);
    record["partitions"] = json::array();
    const json disk_path = disk.is_object() ? disk.value(PATH_PROPERTY, json()) : json();
    for (const auto& partition : associated(drive_partitions, disk_path))
      for (const auto& volume_path : associated(partition_volumes, partition))
        for (const auto& volume : volumes)
          if (volume.is_object() && same_object_path(volume.value(PATH_PROPERTY, json()), volume_path))
            record["partitions"].push_back(class_record("Win32_LogicalDisk", volume));
    out.push_back(std::move(record));
  }
  log_.info("{} things found", out.size());
  return out;
}

json Wmi::network_adapters(const json& fields) const {
  log_.info("Getting network adapters info");
  json out = json::array();
  if (!available_) return out;
  const std::string cimv2(WMI_DEFAULT_NAMESPACE);
  for (const auto& setting : as_list(sys_.wmi_query(cimv2, "Win32_NetworkAdapterSetting", nullptr, json::object()))) {
    if (!setting.is_object()) continue;
    const json element_path = setting.value("Element", json());
    const json configuration_path = setting.value("Setting", json());
    // Listed once per association; an adapter without a configuration is not.
    if (!element_path.is_string() || !configuration_path.is_string()) continue;
    json record = class_record(
        "Win32_NetworkAdapter", sys_.wmi_get_object(cimv2, element_path.get<std::string>(), selection(fields)), fields);
    const json configuration =
        class_record("Win32_NetworkAdapterConfiguration",
                     sys_.wmi_get_object(cimv2, configuration_path.get<std::string>(), selection(fields)), fields);
    for (auto it = configuration.begin(); it != configuration.end(); ++it) record[it.key()] = it.value();
    out.push_back(std::move(record));
  }
  log_.info("{} things found", out.size());
  return out;
}

json Wmi::battery(const json& fields) const {
  log_.info("Getting battery info");
  return json{{"battery_slot", records(WMI_DEFAULT_NAMESPACE, "Win32_PortableBattery", fields)},
              {"battery_connected", records(WMI_DEFAULT_NAMESPACE, "Win32_Battery", fields)}};
}

json Wmi::windows_process(const json& fields) const {
  log_.info("Getting Windows Process info");
  json out = records(WMI_DEFAULT_NAMESPACE, "Win32_Process", fields);
  for (auto& record : out) {
    record["version"] = nullptr;
    const json path = record.value("ExecutablePath", json());
    if (!non_empty_text(path)) continue;
    try {
      const json version = sys_.file_version(path.get<std::string>());
      if (version.is_string()) record["version"] = version;
    } catch (const std::exception&) {
      // No version resource, or the file cannot be read: the version stays null.
    }
  }
  log_.info("Running processes detected: {}", out.size());
  return out;
}

json Wmi::windows_defender(const json& fields) const {
  log_.info("Getting MSFT_MpComputerStatus (Windows Defender) info");
  json out = records("root\\Microsoft\\Windows\\Defender", "MSFT_MpComputerStatus", fields);
  convert_datetimes(out, WINDOWS_DEFENDER_DATETIME_VALUES);
  return out;
}

json Wmi::logon_sessions(const json& fields) const {
  log_.info("Getting Logon sessions info");
  return query_records(WMI_DEFAULT_NAMESPACE, "Win32_LogonSession",
                       "SELECT * FROM Win32_LogonSession where LogonType='2' or LogonType='3' or LogonType='10' or "
                       "LogonType='11'",
                       fields);
}

json Wmi::logged_on_user(const json& fields) const {
  log_.info("Getting Logged on users info");
  // The raw object paths: the account instance of a cloud-directory user
  // cannot be fetched, so the references are not resolved.
  json out = records(WMI_DEFAULT_NAMESPACE, "Win32_LoggedOnUser", fields);
  log_.info("Logged on users detected: {}", out.size());
  return out;
}

json Wmi::group(const json& fields, bool local_account) const {
  log_.info("Getting groups info");
  return records(WMI_DEFAULT_NAMESPACE, "Win32_Group", fields, json{{"LocalAccount", local_account}});
}

json Wmi::user_account(const json& fields, const json& local_account, const std::vector<std::string>& captions,
                       std::optional<std::int64_t> limit) const {
  log_.info("Getting UserAccount info");
  json filters = json::object();
  if (local_account.is_boolean()) filters["LocalAccount"] = local_account;
  log_.debug("local_account: {}",
             local_account.is_boolean() ? (local_account.get<bool>() ? "True" : "False") : "None");
  if (captions.empty()) return records(WMI_DEFAULT_NAMESPACE, "Win32_UserAccount", fields, filters);

  // First-seen order, so that the same machine gives the same answer.
  std::vector<std::string> unique;
  for (const auto& caption : captions)
    if (std::find(unique.begin(), unique.end(), caption) == unique.end()) unique.push_back(caption);
  if (limit && *limit >= 0 && unique.size() > static_cast<std::size_t>(*limit)) {
    log_.warning("Only first {} of {} ({}) captions will be searched", *limit, unique.size(), python_list(unique));
    unique.resize(static_cast<std::size_t>(*limit));
  }
  if (unique.empty()) return json::array();
  std::string query = "SELECT * FROM Win32_UserAccount WHERE (";
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (i > 0) query += " OR ";
    query += "Caption = " + wql_literal(unique[i]);
  }
  return query_records(WMI_DEFAULT_NAMESPACE, "Win32_UserAccount", query + ")", fields);
}

json Wmi::software_licensing_service(const json& fields) const {
  log_.info("Getting software licensing service info");
  const json out = records(WMI_DEFAULT_NAMESPACE, "softwarelicensingService", fields);
  return out.empty() ? json::object() : out.front();
}

json Wmi::software_licensing_product(const json& fields, bool partial_product_key_not_null) const {
  log_.info("Getting software licensing product info");
  std::string query = "SELECT * FROM SoftwareLicensingProduct";
  if (partial_product_key_not_null) query += " WHERE (PartialProductKey is not null) ";
  json out = query_records(WMI_DEFAULT_NAMESPACE, "SoftwareLicensingProduct", query, fields);
  convert_datetimes(out, SOFTWARE_LICENSING_DATETIME_VALUES);
  return out;
}

json Wmi::first_serial(const WmiClass& query, std::string_view property, std::string_view probe) const {
  return guard().run(probe, GuardSpec{}, [&]() -> json {
    if (!is_working()) return "";
    const json found = info(query, json::array({property}));
    if (found.empty()) throw HoldraError(fmt::format("No {} instance", query.class_name));
    return found.front().value(property, json());
  });
}

json Wmi::get_system_enclosure_serial() const {
  return first_serial(wmi_classes::SystemEnclosure, "SerialNumber", "get_system_enclosure_serial");
}
json Wmi::get_bios_serial() const { return first_serial(wmi_classes::Bios, "SerialNumber", "get_bios_serial"); }
json Wmi::get_motherboard_serial() const {
  return first_serial(wmi_classes::BaseBoard, "SerialNumber", "get_motherboard_serial");
}
json Wmi::get_product_serial() const {
  return first_serial(wmi_classes::ComputerSystemProduct, "IdentifyingNumber", "get_product_serial");
}

std::string Wmi::get_disk_type(const json& storage) const {
  json media_type = 0;
  if (available_) {
    // DeviceId is a text property; the disk's Index is compared as its digits.
    const json index = storage.is_object() ? storage.value("Index", json()) : json();
    const json device_id = index.is_string() ? index : json(index.dump());
    const json found = as_list(sys_.wmi_query(std::string(WMI_STORAGE_NAMESPACE), "MSFT_PhysicalDisk",
                                              json::array({"MediaType"}), json{{"DeviceId", device_id}}));
    if (!found.empty() && found.front().is_object()) media_type = found.front().value("MediaType", json());
  }
  if (media_type.is_number_integer()) {
    switch (media_type.get<std::int64_t>()) {
      case 0: return "unspecified";
      case 3: return "hdd";
      case 4: return "ssd";
      case 5: return "scm";
      default: break;
    }
  }
  throw std::out_of_range("Unknown disk media type " + media_type.dump());
}

std::string Wmi::get_long_name(const std::string& path) const {
  if (path.find('~') == std::string::npos) return path;
  try {
    const json long_name = sys_.long_path_name(path);
    if (non_empty_text(long_name)) return long_name.get<std::string>();
  } catch (const std::exception&) {
  }
  log_.warning("Failed when getting long path name of {}", path);
  return path;
}

json Wmi::get_process_list() const {
  return guard().run("get_process_list", GuardSpec{{Kind::List}}, [&] {
    log_.info("Getting Windows Processes");
    json pairs = json::array();
    for (const auto& record : windows_process(json::array({"ExecutablePath"}))) {
      const json path = record.value("ExecutablePath", json());
      if (!non_empty_text(path)) continue;
      pairs.push_back(json::array({get_long_name(path.get<std::string>()), record.value("version", json())}));
    }
    return pairs;
  });
}

}  // namespace holdra
