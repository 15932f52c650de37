#include "windows/system_queries.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/identity.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "windows/registry.h"
#include "windows/wmi.h"

namespace holdra {

namespace {

const GuardSpec TEXT{{Kind::Text}};
const GuardSpec LIST{{Kind::List}};
const GuardSpec LIST_OR_EMPTY{{Kind::List}, true};
const GuardSpec MAP{{Kind::Map}};
const GuardSpec MAP_OR_EMPTY{{Kind::Map}, true};
const GuardSpec INT{{Kind::Int}};
const GuardSpec BOOL_OR_NULL{{Kind::Bool, Kind::Null}, true};
const GuardSpec PERCENTAGE{{Kind::Float, Kind::Null}, true};
const GuardSpec PAIR{{Kind::Tuple}, true, json::array({nullptr, nullptr})};

constexpr std::int64_t MIB = 1048576;

json as_list(const json& value) { return value.is_array() ? value : json::array(); }

bool non_empty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

std::optional<double> number_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (auto n = wmi_integer(value)) return static_cast<double>(*n);
  if (value.is_string()) {
    const std::string text(strip(std::string_view(value.get_ref<const std::string&>())));
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) return d;
  }
  return std::nullopt;
}

json quoted_field(const json& path, std::string_view marker) {
  if (!path.is_string()) throw HoldraError("The object path is not text");
  const std::string& text = path.get_ref<const std::string&>();
  const auto at = text.find(marker);
  if (at == std::string::npos) return nullptr;
  const auto open = text.find('"', at + marker.size());
  if (open == std::string::npos) return nullptr;
  const auto close = text.find('"', open + 1);
  const std::string value = text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  return value.empty() ? json(nullptr) : json(value);
}

// Python's text form of a candidate serial: None, True/False, or the JSON text.
std::string serial_text(const json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return sanitize_str(value);
}

bool blacklisted_serial(const std::string& text) {
  const std::string lowered = ascii_lower(text);
  if (std::find(SERIAL_BLACKLIST.begin(), SERIAL_BLACKLIST.end(), lowered) != SERIAL_BLACKLIST.end()) return true;
  return !text.empty() && text.find_first_not_of('*') == std::string::npos;
}

json first_manufacturer_or_model(const json& info, std::string_view property) {
  for (const char* source : {"c_data", "mb_data", "se_data"}) {
    const json record = info.value(source, json::object());
    if (!record.is_object()) continue;
    const json value = record.value(std::string(property), json());
    if (non_empty_text(value)) return value;
  }
  return nullptr;
}

json first_record(const json& records) {
  return records.is_array() && !records.empty() && records.front().is_object() ? records.front() : json::object();
}

// The first element of an adapter's IPAddress when it is a list, else the value.
json adapter_address(const json& adapter) {
  const json address = adapter.value("IPAddress", json());
  if (address.is_array()) return address.empty() ? json(nullptr) : address.front();
  return address;
}

json usable_adapters(const json& adapters) {
  json kept = json::array();
  for (const auto& adapter : as_list(adapters)) {
    if (!adapter.is_object()) continue;
    const json address = adapter_address(adapter);
    if (address.is_null() || (address.is_string() && address.get_ref<const std::string&>().empty())) continue;
    if (get_virtual_network(adapter.value("NetConnectionID", json())) == json(true)) continue;
    kept.push_back(adapter);
  }
  return kept;
}

}  // namespace

json record_field(const json& record, std::string_view name) {
  return record.is_object() ? record.value(std::string(name), json()) : json();
}

std::optional<std::int64_t> wmi_integer(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  if (value.is_string()) {
    const std::string_view text = strip(std::string_view(value.get_ref<const std::string&>()));
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc{} && end == text.data() + text.size()) return n;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> wmi_unsigned(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  if (value.is_string()) {
    const std::string_view text = strip(std::string_view(value.get_ref<const std::string&>()));
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc{} && end == text.data() + text.size()) return n;
  }
  return std::nullopt;
}

Logger& system_queries_log() {
  static Logger& log = *get_logger("windows_queries");
  return log;
}

// ---- Pure steps ----------------------------------------------------------------

std::pair<json, json> decode_security_status(std::int64_t state) {
  Logger& log = system_queries_log();
  const std::string text =
      state < 0 ? fmt::format("-0x{:x}", -static_cast<std::uint64_t>(state)) : fmt::format("0x{:x}", state);
  log.warning("Antivirus status wmi string: {}", text);
  const std::string enabled_code = text.size() > 3 ? text.substr(3, 2) : "";
  const std::string updated_code = text.size() > 5 ? text.substr(5, 3) : "";
  json enabled = nullptr;
  if (enabled_code == "10" || enabled_code == "11") enabled = 1;
  if (enabled_code == "00" || enabled_code == "01") enabled = 0;
  json updated = nullptr;
  if (updated_code == "00") updated = 1;
  if (updated_code == "10") updated = 0;
  log.warning("Antivirus is enabled: {}", enabled.is_null() ? "None" : enabled.dump());
  log.warning("Antivirus is updated: {}", updated.is_null() ? "None" : updated.dump());
  return {enabled, updated};
}

json get_logon_id_from_dependent(const json& path) { return quoted_field(path, ".LogonId="); }
json get_domain_from_antecedent(const json& path) { return quoted_field(path, ".Domain="); }
json get_name_from_antecedent(const json& path) { return quoted_field(path, ",Name="); }

double round_percentage(double value) {
  const std::string text = fmt::format("{:.2f}", value);
  return std::strtod(text.c_str(), nullptr);
}

json cpu_load_of(const json& processors) {
  const json records = as_list(processors);
  if (records.empty()) return nullptr;
  std::int64_t total = 0;
  for (const auto& record : records) {
    const json load = record.is_object() ? record.value("LoadPercentage", json()) : json();
    if (auto n = wmi_integer(load); n && *n != 0) total += *n;
  }
  const double average = static_cast<double>(total) / static_cast<double>(records.size());
  if (average == 0) return nullptr;
  return round_percentage(average);
}

json disk_load_of(const json& counters) {
  for (const auto& record : as_list(counters)) {
    if (!record.is_object()) continue;
    const json name = record.value("Name", json());
    if (!name.is_string() || strip(std::string_view(name.get_ref<const std::string&>())) != "_Total") continue;
    const auto idle = number_of(record.value("PercentIdleTime", json()));
    if (!idle || *idle == 0) return nullptr;
    if (*idle < 0 || *idle > 100) {
      system_queries_log().warning("Percent({}) not in range (0-100)", *idle);
      return nullptr;
    }
    return round_percentage(100 - *idle);
  }
  return nullptr;
}

json ram_load_of(const json& operating_systems) {
  const json records = as_list(operating_systems);
  if (records.empty()) return nullptr;
  const auto total = number_of(records.front().value("TotalVisibleMemorySize", json()));
  const auto free = number_of(records.front().value("FreePhysicalMemory", json()));
  if (!total || !free) throw HoldraError("The memory figures are not numbers");
  if (*total == 0) throw HoldraError("No visible memory");
  return round_percentage((*total - *free) / *total * 100);
}

json choose_hardware_serial(json& serials) {
  json chosen = nullptr;
  for (const char* key : {"chassis", "enum", "hardware", "bios", "motherboard"}) {
    const std::string text = serial_text(serials.value(key, json()));
    serials[key] = text;
    if (chosen.is_null() && !blacklisted_serial(text)) chosen = text;
  }
  return chosen;
}

json logged_users_of(const json& sessions, const json& logged_on_users, const json& local_users) {
  std::map<std::string, std::pair<json, json>> by_logon_id;
  for (const auto& record : as_list(logged_on_users)) {
    if (!record.is_object()) continue;
    const json id = get_logon_id_from_dependent(record.value("Dependent", json()));
    if (!id.is_string()) continue;
    by_logon_id[id.get<std::string>()] = {get_domain_from_antecedent(record.value("Antecedent", json())),
                                          get_name_from_antecedent(record.value("Antecedent", json()))};
  }
  json users = json::object();
  for (const auto& session : as_list(sessions)) {
    if (!session.is_object()) continue;
    const json id = session.value("LogonId", json());
    if (!id.is_string()) continue;
    auto found = by_logon_id.find(id.get<std::string>());
    if (found == by_logon_id.end()) continue;
    const auto& [domain, name] = found->second;
    const std::string caption = sanitize_str(domain.is_null() ? json("None") : domain) + "\\" +
                                sanitize_str(name.is_null() ? json("None") : name);
    const json started = format_cim_datetime(session.value("StartTime", json()));
    if (!users.contains(caption)) {
      users[caption] = started;
    } else if (non_empty_text(started) && (!users[caption].is_string() || started.get<std::string>() >
                                                                              users[caption].get<std::string>())) {
      users[caption] = started;
    }
  }
  json kept = json::object();
  for (auto it = users.begin(); it != users.end(); ++it)
    if (local_users.is_object() && local_users.contains(it.key())) kept[it.key()] = it.value();
  return kept;
}

json complete_with_defender(json products, const std::function<json()>& defender_enabled) {
  if (!products.is_array()) products = json::array();
  bool unresolved = true;
  json updated = nullptr;
  for (auto it = products.begin(); it != products.end(); ++it) {
    const json name = it->value("name", json());
    if (!name.is_string() || !iexists_string("windows defender", name.get<std::string>())) continue;
    unresolved = false;
    if (it->value("enabled", json()).is_null()) {
      updated = it->value("updated", json());
      products.erase(it);
      unresolved = true;
    }
    break;
  }
  if (products.empty() || unresolved) {
    const json enabled = defender_enabled();
    if (enabled.is_boolean())
      products.push_back(json{{"name", "Windows Defender"}, {"enabled", enabled.get<bool>() ? 1 : 0}, {"updated", updated}});
  }
  return products;
}

json rename_keys(const json& records, const json& mapping) {
  json out = json::array();
  for (const auto& record : as_list(records)) {
    json renamed = json::object();
    for (auto it = record.begin(); it != record.end(); ++it) {
      const auto found = mapping.find(it.key());
      if (found == mapping.end() || !found->is_string()) throw std::out_of_range("No new name for " + it.key());
      renamed[found->get<std::string>()] = it.value();
    }
    out.push_back(std::move(renamed));
  }
  return out;
}

std::vector<std::string> output_lines(std::string_view output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    const auto end = output.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(output.substr(start));
      break;
    }
    lines.emplace_back(output.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// ---- Scopes ----------------------------------------------------------------------

EnableFirmwarePrivileges::EnableFirmwarePrivileges(WindowsCalls sys) : sys_(sys) {
  if (sys_.enable_firmware_privileges() != json(true))
    throw HoldraError("The system-environment privilege could not be enabled");
}

DisableFileSystemRedirection::DisableFileSystemRedirection(WindowsCalls sys) : sys_(sys) {
  try {
    json old_value = sys_.disable_fs_redirection();
    if (!old_value.is_null()) old_value_ = std::move(old_value);
  } catch (const std::exception& e) {
    system_queries_log().log(LogLevel::WARNING, "Could not disable the file system redirection", e);
  }
}

DisableFileSystemRedirection::~DisableFileSystemRedirection() {
  if (!old_value_) return;
  try {
    sys_.revert_fs_redirection(*old_value_);
  } catch (const std::exception& e) {
    system_queries_log().log(LogLevel::WARNING, "Could not revert the file system redirection", e);
  }
}

// ---- Queries -----------------------------------------------------------------------

WindowsQueries::WindowsQueries(SystemCalls& sys) : routed_(sys), sys_(sys), log_(system_queries_log()) {}

ValueGuard WindowsQueries::guard() const { return ValueGuard(log_, sys_.platform() == WINDOWS_PLATFORM); }

json WindowsQueries::get_memory_info(std::string_view key) const {
  const bool size = key == "size";
  return guard().run("get_memory_info", INT, [&]() -> json {
    std::int64_t mib = 0;
    try {
      const json status = sys_.memory_status();
      mib = wmi_integer(status.value(size ? "total_phys" : "avail_phys", json())).value_or(0) / MIB;
    } catch (const std::exception& e) {
      log_.log(LogLevel::WARNING, "GlobalMemoryStatusEx failed", e);
    }
    if (mib != 0) return mib;
    const Wmi wmi(routed_);
    if (size) {
      const json system = first_record(wmi.info(wmi_classes::ComputerSystem, json::array({"TotalPhysicalMemory"})));
      return wmi_integer(system.value("TotalPhysicalMemory", json())).value_or(0) / MIB;
    }
    const json os = first_record(wmi.info(wmi_classes::OperatingSystem, json::array({"FreePhysicalMemory"})));
    return wmi_integer(os.value("FreePhysicalMemory", json())).value_or(0) / 1024;
  });
}

json WindowsQueries::get_logon_sessions() const {
  return guard().run("get_logon_sessions", LIST_OR_EMPTY, [&] { return Wmi(routed_).logon_sessions(); });
}

json WindowsQueries::get_logged_users() const {
  return guard().run("get_logged_users", MAP_OR_EMPTY, [&] {
    const json sessions = get_logon_sessions();
    const json logged_on = Wmi(routed_).logged_on_user();
    return logged_users_of(sessions, logged_on, get_users());
  });
}

json WindowsQueries::get_os_groups() const {
  return guard().run("get_os_groups", LIST, [&] { return sys_.local_groups(); });
}

json WindowsQueries::get_users() const {
  return guard().run("get_users", MAP_OR_EMPTY, [&] {
    json users = json::object();
    for (const auto& group : get_os_groups()) {
      if (!group.is_string()) continue;
      for (const auto& member : as_list(sys_.local_group_members(group.get<std::string>()))) {
        if (!member.is_string()) continue;
        auto& groups = users[member.get<std::string>()];
        if (!groups.is_array()) groups = json::array();
        groups.push_back(group);
      }
    }
    return users;
  });
}

json WindowsQueries::security_products(std::string_view class_name, std::string_view error_text) const {
  const Wmi wmi(routed_);
  json products = json::array();
  for (const auto& product : wmi.info(std::string(class_name), std::string("root\\SecurityCenter2"))) {
    const json state = product.value("productState", json());
    std::pair<json, json> decoded{nullptr, nullptr};
    try {
      const auto n = wmi_integer(state);
      if (!n) throw HoldraError("The product state is not a number");
      decoded = decode_security_status(*n);
    } catch (const std::exception& e) {
      log_.log(LogLevel::ERROR, fmt::format("{}: {}", error_text, state.is_string() ? state.get<std::string>() : state.dump()),
               e);
    }
    products.push_back(
        json{{"name", product.value("displayName", json())}, {"enabled", decoded.first}, {"updated", decoded.second}});
  }
  return products;
}

json WindowsQueries::get_antivirus_info() const {
  return guard().run("get_antivirus_info", LIST,
                     [&] { return security_products("AntiVirusProduct", "Error getting antivirus status"); });
}

json WindowsQueries::get_firewall_info() const {
  return guard().run("get_firewall_info", LIST,
                     [&] { return security_products("FirewallProduct", "Error getting firewall status"); });
}

json WindowsQueries::windows_defender_antivirus_enabled() const {
  return guard().run("windows_defender_antivirus_enabled", BOOL_OR_NULL, [&]() -> json {
    const json found = Wmi(routed_).windows_defender(json::array({"AntivirusEnabled"}));
    json enabled = found.empty() ? json(nullptr) : found.front().value("AntivirusEnabled", json());
    if (enabled.is_null()) log_.warning("windows_defender_antivirus_enabled could not retrieve 'enabled'.");
    return enabled;
  });
}

json WindowsQueries::research_if_windows_defender_is_null(const json& products) const {
  return guard().run("research_if_windows_defender_is_null", LIST, [&]() -> json {
    try {
      return complete_with_defender(products, [&] { return windows_defender_antivirus_enabled(); });
    } catch (const WMIexception&) {
      throw;
    } catch (const std::exception& e) {
      log_.log(LogLevel::ERROR, "Error researching Windows Defender Antivirus", e);
      return products;
    }
  });
}

json WindowsQueries::get_network_adapters() const {
  return guard().run("get_network_adapters", LIST_OR_EMPTY, [&] {
    return Wmi(routed_).network_adapters(
        json::array({"MACAddress", "DNSServerSearchOrder", "Description", "IPAddress", "DefaultIPGateway", "IPSubnet",
                     "Speed", "NetConnectionID", "AdapterType", "PhysicalAdapter", "PNPDeviceID", "Manufacturer"}));
  });
}

std::pair<json, json> WindowsQueries::get_updates_wua() const {
  json updates = nullptr;
  json history = nullptr;
  try {
    updates = get_update_seeker_updates();
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed when getting updates", e);
  }
  try {
    history = get_update_seeker_history_updates();
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed when getting updates history", e);
  }
  return {updates, history};
}

json WindowsQueries::get_update_seeker_updates() const {
  log_.info("Searching updates with WUA");
  json updates = json::array();
  for (const auto& update : as_list(sys_.wua_search("Type='Software'"))) {
    json kbs = json::array();
    for (const auto& id : as_list(update.value("KBArticleIDs", json::array())))
      kbs.push_back("KB" + (id.is_string() ? id.get<std::string>() : id.dump()));
    updates.push_back(json{{"Title", update.value("Title", json())},
                           {"Installed", update.value("Installed", json())},
                           {"KBArticleIDs", kbs},
                           {"Present", update.value("Present", json())},
                           {"RebootRequired", update.value("RebootRequired", json())},
                           {"IsHidden", update.value("IsHidden", json())}});
  }
  log_.info("{}", updates.dump());
  return updates;
}

json WindowsQueries::get_update_seeker_history_updates() const {
  log_.info("Searching updates history with WUA");
  json history = json::array();
  for (const auto& entry : as_list(sys_.wua_history())) {
    const auto result = wmi_integer(entry.value("HResult", json()));
    if (!result || (*result != 0 && *result != WU_S_UPDATE_PENDING_REBOOT)) continue;
    history.push_back(json{{"HResult", *result},
                           {"Title", entry.value("Title", json())},
                           {"Installed", true},
                           {"InstallDate", entry.value("Date", json())}});
  }
  return history;
}

json WindowsQueries::wua_is_working() const {
  return guard().run("wua_is_working", GuardSpec{{Kind::Bool}}, [&] {
    if (sys_.service_status(std::string(WUA_SERVICE_NAME)) == SERVICE_RUNNING) {
      log_.info("WUA service is running!");
      return true;
    }
    log_.warning("WUA service is NOT running!");
    return false;
  });
}

json WindowsQueries::get_last_search_update_date() const {
  return guard().run("get_last_search_update_date", TEXT, [&] {
    const json date = sys_.wua_last_search_success_date();
    log_.info("Windows Update Last search: {}", date.is_string() ? date.get<std::string>() : date.dump());
    return date;
  });
}

json WindowsQueries::firmware_read(std::string_view probe, const EnableFirmwarePrivileges& scope,
                                   const std::string& name, std::string_view guid) const {
  (void)probe;
  // The length and the last error come back from one call on the host, taken
  // right after GetFirmwareEnvironmentVariableW: nothing here runs between them.
  return scope.calls().firmware_variable(name, std::string(guid));
}

json WindowsQueries::get_firmware_uefi(const EnableFirmwarePrivileges& scope) const {
  return guard().run("get_firmware_uefi", BOOL_OR_NULL, [&]() -> json {
    log_.info("Searching UEFI through Firmware data.");
    log_.info("Searching environment variable '' in GUID {}", EFI_DUMMY_GUID);
    const json read = firmware_read("uefi", scope, "", EFI_DUMMY_GUID);
    const std::int64_t length = wmi_integer(read.value("length", json())).value_or(0);
    const std::int64_t error = wmi_integer(read.value("last_error", json())).value_or(0);
    if (length != 0) {
      log_.info("An environment variable was returned, which is unexpected and should not happen.");
      log_.info("UEFI is reported as unavailable.");
      return nullptr;
    }
    log_.info("No environment variable was returned, as expected.");
    if (error == ERROR_INVALID_FUNCTION_CODE) {
      log_.info("UEFI is assumed to be disabled, since an ERROR_INVALID_FUNCTION was returned.");
      return false;
    }
    if (error == ERROR_NOACCESS_CODE) {
      log_.info("UEFI is assumed to be enabled, since an ERROR_NOACCESS was returned.");
      return true;
    }
    if (error == ERROR_PRIVILEGE_NOT_HELD_CODE) {
      log_.info("UEFI will be declared unavailable, since we have no privileges to obtain the Firmware data.");
      return nullptr;
    }
    log_.info("UEFI is assumed to be unavailable, since no expected error was returned. Returned error was: {}.", error);
    return nullptr;
  });
}

json WindowsQueries::get_firmware_secure_boot(const EnableFirmwarePrivileges& scope) const {
  return guard().run("get_firmware_secure_boot", BOOL_OR_NULL, [&]() -> json {
    log_.info("Searching Secure Boot through Firmware data.");
    log_.info("Searching environment variable 'SecureBoot' in GUID {}", EFI_GLOBAL_VARIABLE);
    const json read = firmware_read("secure_boot", scope, "SecureBoot", EFI_GLOBAL_VARIABLE);
    const std::int64_t length = wmi_integer(read.value("length", json())).value_or(0);
    const std::int64_t error = wmi_integer(read.value("last_error", json())).value_or(0);
    if (length != 0) {
      bool set = false;
      for (const auto& byte : as_list(read.value("buffer", json()))) set = set || (wmi_integer(byte).value_or(0) != 0);
      log_.info("An environment variable was returned. Said variable, converted to bool, equals {}.",
                set ? "True" : "False");
      log_.info("{}", set ? "Secure Boot is assumed to be enabled." : "Secure Boot is assumed to be disabled.");
      return set;
    }
    log_.info("No environment variable was returned.");
    if (error == ERROR_INVALID_FUNCTION_CODE) {
      log_.info("Secure Boot is assumed to be disabled, since an ERROR_INVALID_FUNCTION was returned.");
      return false;
    }
    if (error == ERROR_PRIVILEGE_NOT_HELD_CODE) {
      log_.info("Secure Boot will be declared unavailable, since we have no privileges to obtain the Firmware data.");
      return nullptr;
    }
    log_.info("Secure Boot is assumed to be unavailable, since no expected error was returned. Returned error was: {}.",
              error);
    return nullptr;
  });
}

json WindowsQueries::get_computer_info() const {
  return guard().run("get_computer_info", MAP, [&]() -> json {
    const Wmi wmi(routed_);
    if (!wmi.is_working()) return RegistryInfo(routed_).get_motherboard();
    const json manufacturer_model = json::array({"Manufacturer", "Model"});
    return json{{"c_data", first_record(wmi.info(wmi_classes::ComputerSystem, manufacturer_model))},
                {"mb_data", first_record(wmi.info(wmi_classes::BaseBoard, manufacturer_model))},
                {"se_data", first_record(wmi.info(wmi_classes::SystemEnclosure, manufacturer_model))},
                {"csp_data", first_record(wmi.info(wmi_classes::ComputerSystemProduct, json::array({"Version"})))}};
  });
}

json WindowsQueries::get_computer_manufacturer(const std::optional<json>& info) const {
  return guard().run("get_computer_manufacturer", TEXT, clean_str_probe([&]() -> json {
                       const json map = info ? *info : get_computer_info();
                       if (map.contains("BaseBoardManufacturer")) return map["BaseBoardManufacturer"];
                       return first_manufacturer_or_model(map, "Manufacturer");
                     }));
}

json WindowsQueries::get_computer_model(const std::optional<json>& info) const {
  return guard().run("get_computer_model", TEXT, clean_str_probe([&]() -> json {
                       const json map = info ? *info : get_computer_info();
                       if (map.contains("BaseBoardProduct")) return map["BaseBoardProduct"];
                       return first_manufacturer_or_model(map, "Model");
                     }));
}

std::pair<json, json> WindowsQueries::get_hardware_serial() const {
  const json pair = guard().run("get_hardware_serial", PAIR, [&]() -> json {
    log_.info("About to get hardware serial");
    const Wmi wmi(routed_);
    const RegistryInfo registry(routed_);
    json serials = json::object();
    serials["chassis"] = wmi.get_system_enclosure_serial();
    log_.info("serial given from wmi (SystemEnclosure): {}", serial_text(serials["chassis"]));
    serials["enum"] = registry.get_serial_enum();
    log_.info("serial given from ENUM registry: {}", serial_text(serials["enum"]));
    serials["hardware"] = registry.get_serial_hadware();
    log_.info("serial given from Hardware registry: {}", serial_text(serials["hardware"]));
    serials["bios"] = wmi.get_bios_serial();
    log_.info("serial given from wmi (BIOS): {}", serial_text(serials["bios"]));
    serials["motherboard"] = wmi.get_motherboard_serial();
    log_.info("serial given from wmi (Motherboard): {}", serial_text(serials["motherboard"]));
    serials["product"] = wmi.get_product_serial();
    log_.info("serial given from wmi (Product): {}", serial_text(serials["product"]));
    json serial = choose_hardware_serial(serials);
    return json::array({serial, serials});
  });
  return {pair.at(0), pair.at(1)};
}

json WindowsQueries::get_cpus() const {
  return guard().run("get_cpus", LIST, [&]() -> json {
    const Wmi wmi(routed_);
    if (!wmi.is_working()) return RegistryInfo(routed_).get_processors();
    return wmi.info(wmi_classes::Processors,
                    json::array({"MaxClockSpeed", "Family", "Stepping", "Name", "NumberOfCores", "CurrentClockSpeed",
                                 "Manufacturer", "PNPDeviceID"}));
  });
}

json WindowsQueries::get_domain_role() const {
  return guard().run("get_domain_role", GuardSpec{{Kind::Int, Kind::Null}, true}, [&]() -> json {
    const json systems = Wmi(routed_).info(wmi_classes::ComputerSystem, json::array({"DomainRole"}));
    if (systems.size() != 1) return nullptr;
    return systems.front().value("DomainRole", json());
  });
}

json WindowsQueries::get_cpu_utilization() const {
  return guard().run("get_cpu_utilization", PERCENTAGE, [&] {
    return cpu_load_of(Wmi(routed_).info(wmi_classes::Processors, json::array({"LoadPercentage"})));
  });
}

json WindowsQueries::get_disk_utilization() const {
  return guard().run("get_disk_utilization", PERCENTAGE, [&] {
    return disk_load_of(
        Wmi(routed_).info(wmi_classes::PerfFormattedDataPerfDiskPhysicalDisk, json::array({"Name", "PercentIdleTime"})));
  });
}

json WindowsQueries::get_ram_utilization() const {
  return guard().run("get_ram_utilization", PERCENTAGE, [&] {
    return ram_load_of(Wmi(routed_).info(wmi_classes::OperatingSystem,
                                         json::array({"TotalVisibleMemorySize", "FreePhysicalMemory"})));
  });
}

std::vector<std::string> WindowsQueries::run_command(const std::string& command,
                                                     std::chrono::milliseconds timeout) const {
  const json result = sys_.run_shell(command, timeout);
  if (!result.is_object() || !result.value("stdout", json()).is_string())
    throw HoldraError("No output from " + command);
  return output_lines(result["stdout"].get_ref<const std::string&>());
}

json WindowsQueries::format_key_attributes_with_mapping(const json& records, const json& mapping) const {
  return guard().run("format_key_attributes_with_mapping", LIST, [&] { return rename_keys(records, mapping); });
}

// ---- Default address -----------------------------------------------------------------

json DefaultIpWindows::get_best_network_ip(SystemCalls& sys, const std::string& destination, const json& adapters) {
  const WindowsCalls calls(sys);
  return ValueGuard(system_queries_log(), sys.platform() == WINDOWS_PLATFORM)
      .run("get_best_network_ip", TEXT, [&]() -> json {
        const json address = calls.resolve_ipv4(destination);
        if (!address.is_string()) return nullptr;
        const json index = calls.best_interface(address.get<std::string>());
        for (const auto& adapter : usable_adapters(adapters))
          if (adapter.value("InterfaceIndex", json()) == index) return adapter_address(adapter);
        return nullptr;
      });
}

json DefaultIpWindows::get_best_ip_by_connection_status(const json& adapters) {
  return ValueGuard(system_queries_log(), false).run("get_best_ip_by_connection_status", TEXT, [&]() -> json {
    for (const auto& adapter : usable_adapters(adapters))
      if (wmi_integer(adapter.value("NetConnectionStatus", json())) == 2) return adapter_address(adapter);
    return nullptr;
  });
}

json DefaultIpWindows::get_default_ip(SystemCalls& sys, const HoldraConfig* config) {
  Logger& log = system_queries_log();
  return ValueGuard(log, sys.platform() == WINDOWS_PLATFORM).run("get_default_ip", TEXT, [&]() -> json {
    const Wmi wmi(sys);
    wmi.raise_when_wmi_is_not_working();
    const std::string destination = config != nullptr ? config->server_url() : std::string(TESTING_TARGET_HOST);
    json address = get_best_network_ip(
        sys, destination, wmi.network_adapters(json::array({"IPAddress", "InterfaceIndex", "NetConnectionID"})));
    if (address.is_string()) return address;
    log.info("trying to get default ip by status");
    wmi.raise_when_wmi_is_not_working();
    address = get_best_ip_by_connection_status(
        wmi.network_adapters(json::array({"IPAddress", "NetConnectionStatus", "NetConnectionID"})));
    if (address.is_string()) return address;
    log.info("Default ip could not be found through the adapters; trying the default gateway interface");
    return text_or_null(get_default_ip_by_gateway(sys));
  });
}

json WindowsQueries::get_service_info(const std::string& name) const {
  try {
    const json info = sys_.service_info(name);
    if (info.is_object()) return info;
    throw HoldraError("the service manager's answer is not a map");
  } catch (const std::exception& e) {
    log_.warning("Error to get service status: {}", e.what());
    return json::object();
  }
}

}  // namespace holdra
