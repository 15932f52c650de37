#pragma once
// The status category of a Linux computer: uptime, memory, firewall, default
// address, USB, logged-in users and remote-desktop identifiers.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/inventory/collector.h"
#include "linux/default_ip.h"
#include "core/base/system_calls.h"

namespace holdra {

struct GuardSpec;

// Whole seconds since boot: the first number of a /proc/uptime text, truncated.
// Throws HoldraError when there is none.
std::int64_t parse_uptime_seconds(std::string_view text);

// (total, available) MB from the physical-memory line of "free -m" (the second
// line: its second and seventh words). Nothing when either word is not an
// integer; HoldraError when the line is missing or short.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_free_megabytes(std::string_view output);
// (total, available) MB from a /proc/meminfo text. Throws HoldraError when either is missing.
std::pair<std::int64_t, std::int64_t> parse_meminfo_megabytes(std::string_view text);
// {"ram_total", "ram_available"} in MB from "free -m", else from /proc/meminfo
// when free prints no integers; {} on any other failure.
json memory_status(LinuxCalls sys);

// Whether an lsusb listing shows a root hub.
bool lsusb_lists_root_hub(std::string_view output);
// lsusb lists a root hub; false on any failure.
bool usb_enabled(LinuxCalls sys);

// {user: start of the user's earliest session} from the login sessions
// [{"name", "started"}], users in the order of their newest session; times are
// UTC in STANDARD_DATETIME_FORMAT_STR.
json logged_users_by_first_login(const json& sessions);

// The client identifier of a TeamViewer global.conf: the last word of the last
// "[int32] ClientID" line. Nothing without such a line; HoldraError when the
// word is not an integer.
std::optional<std::int64_t> parse_teamviewer_client_id(std::string_view text);
// The identifier of the last "ad.anynet.id=" line of an AnyDesk system.conf.
// Nothing without such a line; HoldraError when it is not an integer.
std::optional<std::int64_t> parse_anydesk_conf_id(std::string_view text);

class LinuxStatusCollector : public StatusCollector {
 public:
  // `config` may be null. Without `adapter_reader` the default address is read
  // from the system's interface list (interface_address_reader).
  LinuxStatusCollector(LinuxCalls sys, const HoldraConfig* config, bool stand_alone, StatusSources sources,
                       AdapterReader adapter_reader = {}, json extra_data = json::object());

  void inv_antivirus();
  void inv_default_ip();
  void inv_firewall();
  void inv_logged_users();
  void inv_memory();
  void inv_remote_desktop();
  void inv_uptime();
  void inv_usb();

 private:
  json teamviewer_id();
  json anydesk_id();

  LinuxCalls sys_;
  AdapterReader adapter_reader_;
};

}  // namespace holdra
