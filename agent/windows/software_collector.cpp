#include "windows/software_collector.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "core/metering/resource_metering.h"
#include "core/metering/software_metering.h"
#include "core/metering/updates_metering.h"
#include "core/runtime/thread_worker.h"
#include "windows/system_queries.h"

namespace holdra {

const json SERVICES_WMI_MAP_FIELDS = {
    {"AcceptPause", "accept_pause"},
    {"AcceptStop", "accept_stop"},
    {"Caption", "caption"},
    {"CheckPoint", "checkpoint"},
    {"Description", "description"},
    {"DesktopInteract", "desktop_interact"},
    {"DisplayName", "display_name"},
    {"ErrorControl", "error_control"},
    {"ExitCode", "exit_code"},
    {"InstallDate", "install_date"},
    {"Name", "name"},
    {"PathName", "path"},
    {"ProcessId", "pid"},
    {"ServiceSpecificExitCode", "service_specific_exit_code"},
    {"ServiceType", "service_type"},
    {"Started", "started"},
    {"StartMode", "start_type"},
    {"StartName", "username"},
    {"State", "state"},
    {"Status", "status"},
    {"TagId", "tag_id"},
};

const json STARTUP_PROGRAMS_WMI_FIELDS = {"Caption", "Description", "Name", "Command", "Location", "User", "UserSID"};

namespace {

const GuardSpec LIST_OR_EMPTY{{Kind::List}, true};
const GuardSpec MAP_OR_EMPTY{{Kind::Map}, true};

constexpr std::chrono::seconds UPDATES_TIME_TO_WAKE_UP{30};

Logger& log() {
  static Logger& logger = *get_logger("windows_software");
  return logger;
}

json text_or_null(const json& value) { return value.is_string() ? value : json(nullptr); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The alternatives a month or a day may take, in the order they are tried:
// each is a length and a test of the characters.
struct Alternative {
  std::size_t length;
  bool (*matches)(std::string_view);
};

constexpr std::array<Alternative, 3> MONTHS = {{
    {2, [](std::string_view s) { return s[0] == '1' && s[1] >= '0' && s[1] <= '2'; }},
    {2, [](std::string_view s) { return s[0] == '0' && s[1] >= '1' && s[1] <= '9'; }},
    {1, [](std::string_view s) { return s[0] >= '1' && s[0] <= '9'; }},
}};

constexpr std::array<Alternative, 5> DAYS = {{
    {2, [](std::string_view s) { return s[0] == '3' && (s[1] == '0' || s[1] == '1'); }},
    {2, [](std::string_view s) { return (s[0] == '1' || s[0] == '2') && is_digit(s[1]); }},
    {2, [](std::string_view s) { return s[0] == '0' && s[1] >= '1' && s[1] <= '9'; }},
    {1, [](std::string_view s) { return s[0] >= '1' && s[0] <= '9'; }},
    {2, [](std::string_view s) { return s[0] == ' ' && s[1] >= '1' && s[1] <= '9'; }},
}};

int number_of(std::string_view digits) {
  int n = 0;
  for (char c : digits)
    if (is_digit(c)) n = n * 10 + (c - '0');
  return n;
}

// The first month and day split of `rest` (after the year) that uses it whole.
std::optional<std::pair<int, int>> month_and_day(std::string_view rest) {
  for (const auto& month : MONTHS) {
    if (rest.size() < month.length || !month.matches(rest)) continue;
    const std::string_view after = rest.substr(month.length);
    for (const auto& day : DAYS)
      if (after.size() == day.length && day.matches(after))
        return std::pair{number_of(rest.substr(0, month.length)), number_of(after)};
  }
  return std::nullopt;
}

bool valid_date(int year, int month, int day) {
  static constexpr int DAYS_IN_MONTH[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DAYS_IN_MONTH[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month != 2 || day <= 28 || leap;
}

bool same_service(const json& a, const json& b) {
  const json pid = b.value("pid", json());
  const json pid_or_zero = pid.is_null() ? json(0) : pid;
  return a.value("name", json()) == b.value("name", json()) &&
         (a.value("path", json()) == b.value("path", json()) || a.value("pid", json()) == pid_or_zero);
}

json names_of(const json& services) {
  json names = json::array();
  for (const auto& service : services) names.push_back(service.is_object() ? service.value("name", json()) : json());
  return names;
}

}  // namespace

json parse_install_date(const json& value) {
  if (!value.is_string()) return nullptr;
  const std::string& text = value.get_ref<const std::string&>();
  const std::string_view head = std::string_view(text).substr(0, 8);
  if (head.size() < 4 || !std::all_of(head.begin(), head.begin() + 4, is_digit)) return "";
  const auto parts = month_and_day(head.substr(4));
  const int year = number_of(head.substr(0, 4));
  if (!parts || !valid_date(year, parts->first, parts->second)) return "";
  return fmt::format("{:04d}-{:02d}-{:02d}", year, parts->first, parts->second);
}

json program_of(const json& entry) {
  const json values = entry.value("values", json::object());
  const json name = values.value("DisplayName", json());
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) return nullptr;
  const json version = values.value("DisplayVersion", json());
  json program = json::object();
  program["name"] = name;
  program["version"] = version.is_string() ? version : json("");
  program["manufacturer"] = text_or_null(values.value("Publisher", json()));
  program["install_date"] = parse_install_date(values.value("InstallDate", json()));
  program["install_path"] = text_or_null(values.value("InstallLocation", json()));
  program["uninstall_call"] = text_or_null(values.value("UninstallString", json()));
  program["quiet_uninstall_call"] = text_or_null(values.value("QuietUninstallString", json()));
  program["user_sid"] = entry.value("user_sid", json());
  program["registry_path"] = entry.value("path", json());
  program["source"] = entry.value("source", json());
  program["other_install_path"] = json{{"DisplayIcon", text_or_null(values.value("DisplayIcon", json()))},
                                       {"Inno Setup: App Path", text_or_null(values.value("Inno Setup: App Path", json()))}};
  return program;
}

json merge_services(json wmi_services, const json& manager_services) {
  if (manager_services.empty() && !wmi_services.empty()) return wmi_services;
  if (wmi_services.empty() && !manager_services.empty()) return manager_services;
  if (wmi_services.size() == manager_services.size() && names_of(wmi_services) == names_of(manager_services))
    return wmi_services;
  for (const auto& service : manager_services) {
    if (!service.is_object()) continue;
    const bool shown = std::any_of(wmi_services.begin(), wmi_services.end(), [&](const json& listed) {
      return listed.is_object() && same_service(listed, service);
    });
    if (!shown) wmi_services.push_back(service);
  }
  return wmi_services;
}

// ---- Services and connections ----------------------------------------------

namespace {

// Process identifier -> executable name (text or null) of one snapshot; empty,
// with a warning, when the processes cannot be listed.
std::map<std::int64_t, json> process_names_by_pid(const WindowsCalls& sys) {
  std::map<std::int64_t, json> names;
  try {
    const json processes = sys.process_names();
    for (const auto& process : processes.is_array() ? processes : json::array()) {
      const json pid = record_field(process, "pid");
      const json name = record_field(process, "name");
      if (!pid.is_number_integer()) continue;
      const bool named = name.is_string() && !name.get_ref<const std::string&>().empty();
      names.emplace(pid.get<std::int64_t>(), named ? name : json(nullptr));
    }
  } catch (const HoldraError& e) {
    log().warning("Cannot list the processes: {}", e.what());
  }
  return names;
}

}  // namespace

WindowsServices::WindowsServices(SystemCalls& sys)
    : routed_(sys), sys_(sys), wmi_(sys), guard_(log(), sys.platform() == WINDOWS_PLATFORM) {}

json WindowsServices::get_services_wmi(bool formatted) const {
  if (!wmi_.is_working()) return json::array();
  json fields = json::array();
  for (const auto& [property, key] : SERVICES_WMI_MAP_FIELDS.items()) fields.push_back(property);
  const json services = wmi_.info(wmi_classes::Services, fields);
  return formatted ? rename_keys(services, SERVICES_WMI_MAP_FIELDS) : services;
}

json WindowsServices::get_services_manager() const {
  const json services = sys_.service_list();
  if (!services.is_array()) throw HoldraError("The service manager's list is not a list");
  return services;
}

json WindowsServices::get_all_services() const {
  return guard_.run("get_all_services", LIST_OR_EMPTY,
                    [&] { return merge_services(get_services_wmi(), get_services_manager()); });
}

json WindowsServices::get_service_info(const std::string& name) const {
  return WindowsQueries(routed_).get_service_info(name);
}

json WindowsServices::get_netstat() const {
  return guard_.run("get_netstat", LIST_OR_EMPTY, [&] {
    json out = json::array();
    const json connections = sys_.connections();
    if (!connections.is_array()) throw HoldraError("The connection table is not a list");
    // One process snapshot names the owners of every connection.
    std::optional<std::map<std::int64_t, json>> names;
    for (const auto& connection : connections) {
      const json pid = connection.value("pid", json());
      json executable = nullptr;
      if (pid.is_number_integer()) {
        if (!names) names = process_names_by_pid(sys_);
        const auto found = names->find(pid.get<std::int64_t>());
        if (found != names->end())
          executable = found->second;
        else
          log().info("No process with pid {}", pid.get<std::int64_t>());
      }
      out.push_back(json{{"protocol", nullptr},
                         {"local_address", connection.value("local_address", json())},
                         {"foreign_address", connection.value("remote_address", json())},
                         {"state", connection.value("state", json())},
                         {"port", connection.value("local_port", json())},
                         {"process_id", pid},
                         {"executable", executable}});
    }
    return out;
  });
}

// ---- The collector -----------------------------------------------------------

WindowsSoftwareCollector::WindowsSoftwareCollector(SystemCalls& sys, MeteringContext metering, json extra_data)
    : SoftwareCollector(std::string(WINDOWS_PLATFORM), metering.app_path, std::move(extra_data)),
      routed_(sys),
      wmi_(sys),
      registry_(sys),
      services_(sys),
      metering_(std::move(metering)),
      guard_(log(), sys.platform() == WINDOWS_PLATFORM) {
  provide("inv_data_status", [this] { inv_data_status(); });
  provide("inv_metering", [this] { inv_metering(); });
  provide("inv_resource_metering", [this] { inv_resource_metering(); });
  provide("inv_services", [this] { inv_services(); });
  provide("inv_startup_programs", [this] { inv_startup_programs(); });
  provide("inv_suites", [this] { inv_suites(); });
  provide("inv_updates", [this] { inv_updates(); });
}

void WindowsSoftwareCollector::_inv_programs() {
  data_["programs"] = guard_.run("programs", LIST_OR_EMPTY, [&] {
    const json entries = registry_.get_installed_softwares();
    json programs = json::array();
    for (const auto& entry : entries) {
      json program = entry.is_object() ? program_of(entry) : json();
      if (!program.is_null()) programs.push_back(std::move(program));
    }
    return programs;
  });
}

void WindowsSoftwareCollector::inv_data_status() {
  json status = json::object();
  status["updates_metering"] = UpdatesMeteringProducer(nullptr, metering_).get_last_metering();
  status["software_metering"] = SoftwareMeteringProducer(nullptr, metering_).get_last_metering();
  status["resource_metering"] = ResourceMeteringProducer(nullptr, metering_).get_metering_info();
  status["data_metering_error_log_exist"] =
      BackgroundMeteringProducer::data_metering_error_log_file_path_exist(metering_.app_path);
  data_["data_status"] = std::move(status);
}

void WindowsSoftwareCollector::inv_metering() {
  RunningFlag stopped(false);
  data_["metering"] = SoftwareMeteringProducer(nullptr, metering_, &stopped).get_metering();
}

void WindowsSoftwareCollector::inv_resource_metering() {
  RunningFlag stopped(false);
  data_["resource_metering"] = ResourceMeteringProducer(nullptr, metering_, &stopped).get_metering_history_info(true);
}

void WindowsSoftwareCollector::inv_services() { data_["services"] = services_.get_all_services(); }

void WindowsSoftwareCollector::inv_startup_programs() {
  data_["startup_programs"] = guard_.run("inv_startup_programs", LIST_OR_EMPTY, [&] {
    json programs = json::array();
    if (!wmi_.is_working()) return programs;
    for (auto record : wmi_.info(wmi_classes::StartupPrograms, STARTUP_PROGRAMS_WMI_FIELDS)) {
      dict_keys_to_snake_case(record);
      json pair = json::array({nullptr, nullptr});
      try {
        const json location = record.value("location", json());
        const json name = record.value("name", json());
        pair = registry_.get_startup_program_enabled_value(location.is_string() ? location.get<std::string>() : "",
                                                           name.is_string() ? name.get<std::string>() : "");
      } catch (const std::exception& e) {
        log().warning("Cannot read the approval of the startup program {}: {}", record.value("name", json()).dump(),
                      e.what());
      }
      record["enabled"] = pair.is_array() && pair.size() == 2 ? pair[0] : json();
      record["raw_status"] = pair.is_array() && pair.size() == 2 ? pair[1] : json();
      programs.push_back(std::move(record));
    }
    return programs;
  });
}

// The registry lists no suites: the key stays, always empty.
void WindowsSoftwareCollector::inv_suites() {
  json suites = json::array();
  for (const auto& suite : registry_.get_installed_suites()) {
    (void)suite;
    suites.push_back(json{{"name", nullptr}, {"product_key", nullptr}});
  }
  data_["suites"] = std::move(suites);
}

void WindowsSoftwareCollector::inv_updates() {
  RunningFlag stopped(false);
  const json result = UpdatesMeteringProducer(nullptr, metering_, &stopped).get_metering(UPDATES_TIME_TO_WAKE_UP);
  data_["updates"] = result.value("updates", json::array());
  data_["updates_sources"] = result.value("updates_sources", json::object());
}

}  // namespace holdra
