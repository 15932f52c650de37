#pragma once
// The system queries the Windows collectors, metering and diagnostics share:
// memory, sessions and local accounts, the Security Center's products, the
// default address, the Windows Update Agent, the firmware's UEFI and Secure
// Boot state, the computer's identity and serial, processors and load. They
// combine WMI (wmi.h), the registry (registry.h) and Win32 functions reached
// through routed calls (system_calls.h), so they run on any host over a
// recording. Nearly every query is guarded: a failure gives the default named
// with it; WMI being down escapes as WMIexception while a Windows computer is
// collected.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"
#include "core/base/value_guard.h"

namespace holdra {

using json = nlohmann::ordered_json;

class HoldraConfig;
class Logger;

inline constexpr std::string_view EFI_DUMMY_GUID = "{00000000-0000-0000-0000-000000000000}";
inline constexpr std::string_view EFI_GLOBAL_VARIABLE = "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}";
inline constexpr std::int64_t ERROR_INVALID_FUNCTION_CODE = 1;
inline constexpr std::int64_t ERROR_NOACCESS_CODE = 998;
inline constexpr std::int64_t ERROR_PRIVILEGE_NOT_HELD_CODE = 1314;
// A history entry whose post-reboot work is still pending (0x80242014).
inline constexpr std::int64_t WU_S_UPDATE_PENDING_REBOOT = -2145116140;
inline constexpr std::string_view WUA_SERVICE_NAME = "wuauserv";

// The logger of the system queries.
Logger& system_queries_log();

// ---- Pure steps (tested with tables) ----------------------------------------

// A property of a WMI or registry record; null when the record is not a map or
// lacks the property.
json record_field(const json& record, std::string_view name);

// An integer in one of WMI's forms: a number (a fraction cut off) or the
// decimal text of a 64-bit one; nothing for anything else or out of range.
std::optional<std::int64_t> wmi_integer(const json& value);
std::optional<std::uint64_t> wmi_unsigned(const json& value);

// (enabled, updated) of a Security Center productState: 1, 0 or null each.
std::pair<json, json> decode_security_status(std::int64_t state);
// The quoted value after ".LogonId=", ".Domain=" or ",Name=" in a WMI object
// path; null when the field is missing or empty.
json get_logon_id_from_dependent(const json& path);
json get_domain_from_antecedent(const json& path);
json get_name_from_antecedent(const json& path);
// A percentage rounded to two decimals, ties to even (on the exact value).
double round_percentage(double value);
// The average of the non-zero integer LoadPercentage values over all records,
// rounded; null for no record or an average of 0.
json cpu_load_of(const json& processors);
// 100 minus the "_Total" idle time, rounded; null otherwise.
json disk_load_of(const json& counters);
// Used share of the visible memory, rounded; null without a record.
json ram_load_of(const json& operating_systems);
// The serial chosen among the candidates (each replaced in `serials` by its
// trimmed text form): the first of chassis, enum, hardware, bios and
// motherboard not in SERIAL_BLACKLIST and not made of asterisks only; the
// product serial is never chosen.
json choose_hardware_serial(json& serials);
// The logged-users map from sessions, logged-on-user records and the local-users map.
json logged_users_of(const json& sessions, const json& logged_on_users, const json& local_users);
// Windows Defender added or completed in an antivirus list (see
// research_if_windows_defender_is_null); `defender_enabled` is asked only when needed.
json complete_with_defender(json products, const std::function<json()>& defender_enabled);
// The records with their keys renamed through `mapping` (order kept); throws
// std::out_of_range for a key the mapping lacks.
json rename_keys(const json& records, const json& mapping);
// Standard output split into lines, line ends kept.
std::vector<std::string> output_lines(std::string_view output);

// ---- Scopes -------------------------------------------------------------------

// The system-environment privilege enabled for the process while (and after)
// the scope runs; the token is closed by the call itself.
class EnableFirmwarePrivileges {
 public:
  // Throws HoldraError when the privilege cannot be enabled.
  explicit EnableFirmwarePrivileges(WindowsCalls sys);
  WindowsCalls calls() const { return sys_; }

 private:
  WindowsCalls sys_;
};

// File-system redirection off for the calling thread; restored on leaving
// when it was turned off.
class DisableFileSystemRedirection {
 public:
  explicit DisableFileSystemRedirection(WindowsCalls sys);
  ~DisableFileSystemRedirection();
  DisableFileSystemRedirection(const DisableFileSystemRedirection&) = delete;
  DisableFileSystemRedirection& operator=(const DisableFileSystemRedirection&) = delete;

 private:
  WindowsCalls sys_;
  std::optional<json> old_value_;
};

// ---- Queries ------------------------------------------------------------------

class WindowsQueries {
 public:
  explicit WindowsQueries(SystemCalls& sys);

  // Whole MiB: "size" the total, anything else the available physical memory;
  // null when no source gives a figure.
  json get_memory_info(std::string_view key) const;

  json get_logon_sessions() const;
  json get_logged_users() const;
  json get_os_groups() const;
  json get_users() const;

  json get_antivirus_info() const;
  json get_firewall_info() const;
  json windows_defender_antivirus_enabled() const;
  json research_if_windows_defender_is_null(const json& products) const;

  json get_network_adapters() const;

  // (updates or null, history or null).
  std::pair<json, json> get_updates_wua() const;
  json get_update_seeker_updates() const;
  json get_update_seeker_history_updates() const;
  json wua_is_working() const;
  json get_last_search_update_date() const;

  // Inside an EnableFirmwarePrivileges scope: true, false or null.
  json get_firmware_uefi(const EnableFirmwarePrivileges& scope) const;
  json get_firmware_secure_boot(const EnableFirmwarePrivileges& scope) const;

  json get_computer_info() const;
  json get_computer_manufacturer(const std::optional<json>& info = std::nullopt) const;
  json get_computer_model(const std::optional<json>& info = std::nullopt) const;
  // (serial or null, candidates map or null).
  std::pair<json, json> get_hardware_serial() const;
  json get_cpus() const;
  json get_domain_role() const;

  // One service as the service manager describes it (WindowsCalls::service_info);
  // an empty map, with a warning, for a missing service or any other failure.
  json get_service_info(const std::string& name) const;

  json get_cpu_utilization() const;
  json get_disk_utilization() const;
  json get_ram_utilization() const;

  // The command line's standard output as lines (line ends kept). The command
  // is waited for, within `timeout`, so that no process or handle is left.
  std::vector<std::string> run_command(const std::string& command,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  json format_key_attributes_with_mapping(const json& records, const json& mapping) const;

  ValueGuard guard() const;

 private:
  json security_products(std::string_view class_name, std::string_view error_text) const;
  json firmware_read(std::string_view probe, const EnableFirmwarePrivileges& scope, const std::string& name,
                     std::string_view guid) const;

  SystemCalls& routed_;
  WindowsCalls sys_;
  Logger& log_;
};

// The computer's default IPv4 address towards the server (or the probe address).
class DefaultIpWindows {
 public:
  static json get_default_ip(SystemCalls& sys, const HoldraConfig* config = nullptr);
  static json get_best_network_ip(SystemCalls& sys, const std::string& destination, const json& adapters);
  static json get_best_ip_by_connection_status(const json& adapters);
};

}  // namespace holdra
