#include "linux/status_collector.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"
#include "core/base/value_guard.h"
#include "core/inventory/anydesk.h"
#include "core/base/system_calls.h"
#include "linux/firewall.h"
#include "linux/text_fields.h"
#include "linux/tool_output.h"

namespace holdra {

namespace {

constexpr std::string_view UPTIME_FILE = "/proc/uptime";
constexpr std::string_view MEMINFO_FILE = "/proc/meminfo";
constexpr std::string_view TEAMVIEWER_CONF = "/etc/teamviewer/global.conf";
constexpr std::string_view ANYDESK_CONF = "/etc/anydesk/system.conf";

Logger& log() { return *get_logger("linux_status"); }

std::int64_t whole_number(std::string_view text, std::string_view what) {
  const auto value = parse_whole_number(text);
  if (!value) throw HoldraError(fmt::format("{} is not an integer: {}", what, text));
  return *value;
}

}  // namespace

std::int64_t parse_uptime_seconds(std::string_view text) {
  const auto words = text_words(text);
  double seconds = 0;
  if (!words.empty()) {
    const auto word = words.front();
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), seconds);
    if (ec == std::errc{} && end == word.data() + word.size() && seconds >= 0)
      return static_cast<std::int64_t>(seconds);
  }
  throw HoldraError(fmt::format("No uptime in: {}", text));
}

std::optional<std::pair<std::int64_t, std::int64_t>> parse_free_megabytes(std::string_view output) {
  const auto lines = text_lines(output);
  if (lines.size() < 2) throw HoldraError("free printed no memory line");
  const auto words = text_words(lines[1]);
  if (words.size() < 7) throw HoldraError(fmt::format("Short memory line: {}", lines[1]));
  const auto total = parse_whole_number(words[1]);
  const auto available = parse_whole_number(words[6]);
  if (!total || !available) return std::nullopt;
  return std::pair{*total, *available};
}

std::pair<std::int64_t, std::int64_t> parse_meminfo_megabytes(std::string_view text) {
  std::optional<std::int64_t> total_kb, available_kb;
  for (auto line : text_lines(text)) {
    const auto words = text_words(line);
    if (words.size() < 2) continue;
    if (words[0] == "MemTotal:") total_kb = parse_whole_number(words[1]);
    if (words[0] == "MemAvailable:") available_kb = parse_whole_number(words[1]);
  }
  if (!total_kb || !available_kb) throw HoldraError("No total or available memory in /proc/meminfo");
  return {*total_kb / 1024, *available_kb / 1024};
}

json memory_status(LinuxCalls sys) {
  try {
    auto figures = parse_free_megabytes(command_stdout(sys.run_command({"free", "-m"}, TOOL_TIME_LIMIT)));
    if (!figures) figures = parse_meminfo_megabytes(read_text_file(sys, MEMINFO_FILE));
    return json{{"ram_total", figures->first}, {"ram_available", figures->second}};
  } catch (const std::exception& e) {
    log().log(LogLevel::WARNING, "Cannot get the memory status", e);
    return json::object();
  }
}

bool lsusb_lists_root_hub(std::string_view output) {
  const auto lines = text_lines(output);
  return std::any_of(lines.begin(), lines.end(), [](auto line) { return strip_text(line).ends_with("root hub"); });
}

bool usb_enabled(LinuxCalls sys) {
  try {
    return lsusb_lists_root_hub(command_stdout(sys.run_command({"lsusb"}, TOOL_TIME_LIMIT)));
  } catch (const std::exception& e) {
    log().log(LogLevel::DEBUG, "Cannot list the USB devices", e);
    return false;
  }
}

json logged_users_by_first_login(const json& sessions) {
  if (!sessions.is_array()) throw HoldraError("No login sessions");
  std::vector<const json*> newest_first;
  for (const auto& s : sessions) newest_first.push_back(&s);
  std::stable_sort(newest_first.begin(), newest_first.end(), [](const json* a, const json* b) {
    return a->at("started").get<double>() > b->at("started").get<double>();
  });
  // An older session of the same user overwrites the start in place.
  json users = json::object();
  for (const json* s : newest_first)
    users[s->at("name").get<std::string>()] =
        format_timestamp(s->at("started").get<double>(), STANDARD_DATETIME_FORMAT_STR);
  return users;
}

std::optional<std::int64_t> parse_teamviewer_client_id(std::string_view text) {
  std::optional<std::int64_t> id;
  for (auto line : text_lines(text)) {
    if (!line.starts_with("[int32] ClientID")) continue;
    id = whole_number(text_words(line).back(), "TeamViewer ClientID");
  }
  return id;
}

std::optional<std::int64_t> parse_anydesk_conf_id(std::string_view text) {
  std::optional<std::int64_t> id;
  for (auto line : text_lines(text)) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != "ad.anynet.id") continue;
    auto value = line.substr(eq + 1);
    id = whole_number(value.substr(0, value.find('=')), "AnyDesk identifier");
  }
  return id;
}

// ---- collector ----

LinuxStatusCollector::LinuxStatusCollector(LinuxCalls sys, const HoldraConfig* config, bool stand_alone,
                                           StatusSources sources, AdapterReader adapter_reader, json extra_data)
    : StatusCollector(config, stand_alone, std::move(sources), std::move(extra_data)),
      sys_(sys),
      adapter_reader_(adapter_reader ? std::move(adapter_reader) : interface_address_reader(sys)) {
  provide("inv_antivirus", [this] { inv_antivirus(); });
  provide("inv_default_ip", [this] { inv_default_ip(); });
  provide("inv_firewall", [this] { inv_firewall(); });
  provide("inv_logged_users", [this] { inv_logged_users(); });
  provide("inv_memory", [this] { inv_memory(); });
  provide("inv_remote_desktop", [this] { inv_remote_desktop(); });
  provide("inv_uptime", [this] { inv_uptime(); });
  provide("inv_usb", [this] { inv_usb(); });
}

void LinuxStatusCollector::inv_antivirus() { data_["antivirus"] = json::array(); }

void LinuxStatusCollector::inv_default_ip() {
  data_["default_ip"] =
      guarded("default_ip", GuardSpec{}, [this] { return DefaultIpLinux(sys_, adapter_reader_).get_default_ip(); });
}

void LinuxStatusCollector::inv_firewall() {
  data_["firewall"] = guarded("firewall", GuardSpec{{Kind::Text}, false, NOT_AVAILABLE_VALUE},
                              [this] { return get_firewall_status(sys_, true, true); });
}

void LinuxStatusCollector::inv_logged_users() {
  data_["logged_users"] = guarded("logged_users", GuardSpec{{Kind::Map}},
                                  [this] { return logged_users_by_first_login(sys_.logged_in_users()); });
}

void LinuxStatusCollector::inv_memory() {
  const json status = memory_status(sys_);
  json memory = json::object();
  memory["size"] = guarded("memory_size", GuardSpec{{Kind::Int}}, [&] { return status.value("ram_total", json()); });
  memory["available"] =
      guarded("memory_available", GuardSpec{{Kind::Int}}, [&] { return status.value("ram_available", json()); });
  data_["memory"] = std::move(memory);
}

json LinuxStatusCollector::teamviewer_id() {
  const auto id = parse_teamviewer_client_id(read_text_file(sys_, TEAMVIEWER_CONF));
  return id ? json(*id) : json();
}

json LinuxStatusCollector::anydesk_id() {
  std::optional<std::int64_t> id;
  try {
    id = parse_whole_number(command_stdout(sys_.run_shell("anydesk --get-id", TOOL_TIME_LIMIT)));
  } catch (const std::exception& e) {
    log_.log(LogLevel::DEBUG, "anydesk --get-id gave no identifier", e);
  }
  if (!id || *id == 0) id = parse_anydesk_conf_id(read_user_text_file(sys_, ANYDESK_CONF));
  return id ? json(*id) : json();
}

void LinuxStatusCollector::inv_remote_desktop() {
  json record = json::object();
  record["teamviewer_id"] = guarded("teamviewer_id", GuardSpec{{Kind::Int}}, [this] { return teamviewer_id(); });
  record["anydesk_id"] = guarded("anydesk_id", GuardSpec{{Kind::Int}}, [this] { return anydesk_id(); });
  record["anydesk_ids"] = get_anydesk_for_linux(sys_, ValueGuard(log_, false));
  data_["remote_desktop"] = std::move(record);
}

void LinuxStatusCollector::inv_uptime() {
  data_["uptime"] = guarded("uptime", GuardSpec{{Kind::Int}},
                            [this] { return parse_uptime_seconds(read_text_file(sys_, UPTIME_FILE)); });
}

void LinuxStatusCollector::inv_usb() {
  data_["usb"] = guarded("usb", GuardSpec{{Kind::Text}, false, DISABLED_VALUE},
                         [this] { return std::string(usb_enabled(sys_) ? ENABLED_VALUE : DISABLED_VALUE); });
}

}  // namespace holdra
