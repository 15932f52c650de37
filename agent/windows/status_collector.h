#pragma once
// The status category on Windows: uptime, firewall, Windows Update, addresses,
// time zone, USB storage policy, memory, antivirus and Defender, logged-on
// users, remote-access settings and tool identifiers, connections, shared and
// mapped drives, the computer description and the geolocation. Also the
// account and group queries of Windows and the reader of the agent's events in
// the event log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/system_calls.h"
#include "core/base/value_guard.h"
#include "core/inventory/collector.h"
#include "windows/registry.h"
#include "windows/software_collector.h"
#include "windows/system_queries.h"
#include "windows/wmi.h"

namespace holdra {

using json = nlohmann::ordered_json;

inline constexpr std::string_view WINDOWS_DEFENDER_ANTIVIRUS = "Windows Defender";
inline constexpr std::string_view WINDOWS_DEFENDER_ANTIVIRUS_ENABLED = "AntivirusEnabled";
inline constexpr std::string_view AGENT_EVENT_SOURCE = "Tavrin-Ostrel-Agent";
inline constexpr std::string_view UPTIME_COUNTER = "\\System\\System Up Time";
inline constexpr std::size_t DESCRIPTION_MAX_CHARACTERS = 1000;

extern const std::vector<std::string> WINDOWS_DEFENDER_VALUES;
extern const json USER_ACCOUNT_WMI_MAP_FIELDS;
extern const json GROUP_WMI_MAP_FIELDS;
extern const json SHARED_DRIVES_WMI_FIELDS;

// ---- Pure steps -----------------------------------------------------------------

// The "query user" maps of its output lines (bytes, as output_lines cuts them): decoded with the first of
// `encoding` (when given), `preferred` and UTF-8 that decodes every line, else
// with `preferred` replacing what does not decode; cut at the columns of the
// title line. Throws HoldraError when the title line has fewer than six columns.
json parse_query_user_lines(const std::vector<std::string>& lines, std::optional<int> encoding, int preferred);

// The uptime in whole seconds that "net statistics" output gives: the fourth
// line's date (month/day/year), time (h:mm or h:mm:ss, seconds ignored) and
// optional AM/PM, distant from `local_now` (the computer's local time, as
// seconds since 1970 read as UTC). Throws HoldraError when the line does not read.
std::int64_t net_statistics_uptime(const std::vector<std::string>& lines, std::int64_t local_now);

// "enabled" or "disabled" of the USBSTOR key's value map ({} when the key is missing).
json usb_status_of(const json& usbstor);

// The RDP status of the policy and Terminal Server value maps, with the
// source logged.
json rdp_status_of(const json& policy, const json& terminal_server);

// The captions of the directory accounts to search: logged-on users of the
// sessions of `full_info`, outside `domain` (the computer's own name) and not
// among `local_captions`, in order, lowered.
std::vector<std::string> directory_captions(const json& full_info, const std::string& domain,
                                            const std::vector<std::string>& local_captions);

// The event maps of one read of a log, those of `source` only (any case).
json agent_events_of(const json& records, std::string_view source);

// ---- Queries --------------------------------------------------------------------

json get_query_user(SystemCalls& sys);
json get_loggedonuser(SystemCalls& sys);
json get_logged_users_full_info(SystemCalls& sys);
// `limit` null: every caption is searched; 0: none.
json get_users_account_wmi(SystemCalls& sys, const json& full_info, const std::string& domain = "",
                           bool formatted = true, std::optional<std::int64_t> limit = 0);
json get_groups_wmi(SystemCalls& sys, bool formatted = true, bool local_account = true);
// The events of `log_type`'s own source, newest first; what was gathered when
// the read fails.
json get_application_log_event_viewer(SystemCalls& sys, const json& server = nullptr,
                                      const std::string& log_type = "Application");

// The Windows release the geolocation asks for, from Win32_OperatingSystem's
// Version: "10" for every system of the 10.0 kernel (Windows 11 reports the
// release of Windows 10 as well), else the version as WMI gives it ("6.3.9600");
// empty when WMI gives none. Throws what the query throws.
std::string windows_release(SystemCalls& sys);

inline constexpr std::string_view EVENT_LOG_ENTRY_NAME = "log_event_viewer.json";

// Adds the agent's events (get_application_log_event_viewer of its own source)
// to the troubleshooting archive `archive` as the entry "log_event_viewer.json".
void add_agent_events_to_archive(SystemCalls& sys, const std::filesystem::path& archive);

class WindowsStatusCollector : public StatusCollector {
 public:
  // `config` may be null (then no geolocation, no directory accounts and the
  // probe address for the default address).
  WindowsStatusCollector(SystemCalls& sys, const HoldraConfig* config, bool stand_alone, StatusSources sources,
                         const Clock& clock, json extra_data = json::object());

  void inv_antivirus();
  void inv_default_ip();
  void inv_description();
  void inv_firewall();
  void inv_geolocation();
  void inv_logged_users_full();
  void inv_loggedusers();
  void inv_mapped_drives();
  void inv_memory();
  void inv_network_connections();
  void inv_remote_desktop();
  void inv_shared_drives();
  void inv_update_status();
  void inv_uptime();
  void inv_usb();
  void inv_windows_defender();

 private:
  json uptime_from_net_statistics() const;
  json teamviewer_id() const;
  json anydesk_id() const;
  std::string program_data() const;

  SystemCalls& routed_;
  WindowsCalls sys_;
  Wmi wmi_;
  RegistryInfo registry_;
  WindowsQueries queries_;
  WindowsServices services_;
  const Clock& clock_;
  ValueGuard guard_;
};

}  // namespace holdra
