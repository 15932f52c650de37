#include "windows/status_collector.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/base/archive.h"
#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/geolocation.h"
#include "core/base/logger.h"
#include "core/base/process.h"
#include "core/base/text_utils.h"
#include "core/inventory/anydesk.h"
#include "core/recorder/record_codec.h"
#include "windows/code_pages.h"

namespace holdra {

const std::vector<std::string> WINDOWS_DEFENDER_VALUES = {
    "AMEngineVersion",           "AMProductVersion",          "AMServiceEnabled",
    "AMServiceVersion",          "AntispywareEnabled",        "AntispywareSignatureAge",
    "AntispywareSignatureLastUpdated", "AntispywareSignatureVersion", "AntivirusEnabled",
    "AntivirusSignatureAge",     "AntivirusSignatureLastUpdated", "AntivirusSignatureVersion",
    "BehaviorMonitorEnabled",    "FullScanAge",               "FullScanStartTime",
    "FullScanEndTime",           "IoavProtectionEnabled",     "LastFullScanSource",
    "LastQuickScanSource",       "NISEnabled",                "NISEngineVersion",
    "NISSignatureAge",           "NISSignatureLastUpdated",   "NISSignatureVersion",
    "OnAccessProtectionEnabled", "QuickScanAge",              "QuickScanEndTime",
    "QuickScanStartTime",        "RealTimeProtectionEnabled", "RealTimeScanDirection"};

const json USER_ACCOUNT_WMI_MAP_FIELDS = {
    {"AccountType", "account_type"},
    {"Caption", "caption"},
    {"Description", "description"},
    {"Disabled", "disabled"},
    {"Domain", "domain"},
    {"FullName", "full_name"},
    {"InstallDate", "install_date"},
    {"LocalAccount", "local_account"},
    {"Lockout", "lockout"},
    {"Name", "name"},
    {"PasswordChangeable", "password_changeable"},
    {"PasswordExpires", "password_expires"},
    {"PasswordRequired", "password_required"},
    {"SID", "sid"},
    {"SIDType", "sid_type"},
    {"Status", "status"},
};

const json GROUP_WMI_MAP_FIELDS = {
    {"Caption", "caption"}, {"Description", "description"}, {"Domain", "domain"},
    {"InstallDate", "install_date"}, {"LocalAccount", "local_account"}, {"Name", "name"},
    {"SID", "sid"}, {"SIDType", "sid_type"}, {"Status", "status"},
};

const json SHARED_DRIVES_WMI_FIELDS = {"AllowMaximum", "Caption", "Description", "InstallDate", "MaximumAllowed",
                                      "Name",         "Path",    "Status",      "Type"};

namespace {

const GuardSpec LIST_OR_EMPTY{{Kind::List}, true};
const GuardSpec MAP_OR_EMPTY{{Kind::Map}, true};
const GuardSpec TEXT_OR_NULL{{Kind::Text, Kind::Null}, true};
const GuardSpec INT_OR_NULL{{Kind::Int, Kind::Null}, true};

constexpr std::string_view QUERY_USER_COLUMNS[] = {"USERNAME", "SESSIONNAME", "ID", "STATE", "IDLE TIME", "LOGON TIME"};

Logger& log() {
  static Logger& logger = *get_logger("windows_status");
  return logger;
}

ValueGuard guard_for(SystemCalls& sys) { return ValueGuard(log(), sys.platform() == WINDOWS_PLATFORM); }

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::optional<std::int64_t> integer_of(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n' || c == U'\f' || c == U'\v'; }

std::u32string trimmed(std::u32string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::u32string(text.substr(begin, end - begin));
}

std::u32string cut(const std::u32string& line, std::size_t from, std::size_t to) {
  if (from >= line.size()) return {};
  return line.substr(from, to == std::u32string::npos ? to : to - from);
}

// The column starts of a title line: the pieces between runs of two or more
// spaces (a "." read as the end of a word), each found in the line as read.
std::vector<std::size_t> column_starts(const std::u32string& title) {
  std::u32string spaced;
  for (char32_t c : title) {
    spaced += c;
    if (c == U'.') spaced += U' ';
  }
  std::vector<std::u32string> pieces;
  std::u32string piece;
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    if (spaced[i] == U' ' && i + 1 < spaced.size() && spaced[i + 1] == U' ') {
      while (i + 1 < spaced.size() && spaced[i + 1] == U' ') ++i;
      pieces.push_back(std::exchange(piece, {}));
      continue;
    }
    piece += spaced[i];
  }
  pieces.push_back(piece);
  std::vector<std::size_t> starts;
  std::size_t from = 0;
  for (const auto& p : pieces) {
    const std::u32string word = trimmed(p);
    if (word.empty()) continue;
    const std::size_t at = title.find(word, from);
    if (at == std::u32string::npos) continue;
    starts.push_back(at);
    from = at + word.size();
  }
  return starts;
}

std::optional<std::vector<std::u32string>> decode_all(const std::vector<std::string>& lines, int code_page,
                                                      bool replace) {
  std::vector<std::u32string> out;
  for (const auto& line : lines) {
    auto text = decode_code_page(line, code_page, replace);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::vector<std::string> split_on(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::int64_t number_or_throw(std::string_view text, std::string_view what) {
  const auto n = integer_of(text);
  if (!n) throw HoldraError(fmt::format("The {} of net statistics does not read: {}", what, text));
  return *n;
}

// Seconds east of UTC of a "+0100" offset; 0 for anything else.
std::int64_t offset_seconds(std::string_view offset) {
  if (offset.size() != 5 || (offset[0] != '+' && offset[0] != '-')) return 0;
  const auto hours = integer_of(offset.substr(1, 2));
  const auto minutes = integer_of(offset.substr(3, 2));
  if (!hours || !minutes) return 0;
  const std::int64_t seconds = *hours * 3600 + *minutes * 60;
  return offset[0] == '-' ? -seconds : seconds;
}

json integer_or_null(const json& value) {
  if (value.is_number_integer()) return value;
  return nullptr;
}

std::string utf8_prefix(const std::string& text, std::size_t characters) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == characters) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace

// ---- Pure steps -------------------------------------------------------------------

json parse_query_user_lines(const std::vector<std::string>& lines, std::optional<int> encoding, int preferred) {
  std::vector<int> tried;
  if (encoding) tried.push_back(*encoding);
  tried.push_back(preferred);
  tried.push_back(CP_UTF8_NUMBER);
  std::optional<std::vector<std::u32string>> decoded;
  for (int code_page : tried) {
    decoded = decode_all(lines, code_page, false);
    if (decoded) break;
    log().info("Couldn't decode query user in {}, so we'll try in other way", code_page_name(code_page));
  }
  if (!decoded) {
    log().warning("We couldn't decode in any way, so we'll try replacing bad characters");
    decoded = decode_all(lines, preferred, true);
    if (!decoded) decoded = decode_all(lines, CP_UTF8_NUMBER, true);
  }
  json users = json::array();
  if (decoded->empty()) return users;
  const std::u32string& title = decoded->front();
  std::vector<std::size_t> starts = column_starts(title);
  if (starts.empty() || utf8_of(trimmed(title.substr(starts.front()))).rfind("USERNAME", 0) != 0) {
    log().warning("Query user output is not in english or in a different order");
    log().warning("{}", utf8_of(trimmed(title)));
  }
  if (starts.size() < std::size(QUERY_USER_COLUMNS))
    throw HoldraError("The title line of query user has " + std::to_string(starts.size()) + " columns");
  starts.erase(starts.begin());
  for (std::size_t n = 1; n < decoded->size(); ++n) {
    const std::u32string& line = (*decoded)[n];
    if (trimmed(line).empty()) continue;
    json user = json::object();
    std::size_t from = 0;
    for (std::size_t column = 0; column < std::size(QUERY_USER_COLUMNS); ++column) {
      const std::size_t to = column < starts.size() ? starts[column] : std::u32string::npos;
      std::u32string value = trimmed(cut(line, from, to));
      if (!value.empty() && value.front() == U'>') value = trimmed(value.substr(1));
      user[std::string(QUERY_USER_COLUMNS[column])] = utf8_of(value);
      from = to;
    }
    users.push_back(std::move(user));
  }
  return users;
}

std::int64_t net_statistics_uptime(const std::vector<std::string>& lines, std::int64_t local_now) {
  if (lines.size() < 4) throw HoldraError("net statistics printed fewer than four lines");
  const auto words = words_of(lines[3]);
  if (words.size() < 4) throw HoldraError("No date in the line: " + lines[3]);
  const auto date = split_on(words[2], '/');
  const auto time = split_on(words[3], ':');
  if (date.size() != 3 || time.size() < 2 || time.size() > 3) throw HoldraError("No date in the line: " + lines[3]);
  const std::int64_t month = number_or_throw(date[0], "month");
  const std::int64_t day = number_or_throw(date[1], "day");
  const std::int64_t year = number_or_throw(date[2], "year");
  std::int64_t hour = number_or_throw(time[0], "hour");
  const std::int64_t minute = number_or_throw(time[1], "minute");
  if (words.size() >= 5) {
    const std::string marker = ascii_lower(words[4]);
    if (marker != "am" && marker != "pm") throw HoldraError("Not an AM or PM marker: " + words[4]);
    if (hour < 1 || hour > 12) throw HoldraError("Not an hour of the 12-hour clock: " + time[0]);
    hour = hour % 12 + (marker == "pm" ? 12 : 0);
  }
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59)
    throw HoldraError("Not a date and time: " + lines[3]);
  const std::int64_t since = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400 + hour * 3600 + minute * 60;
  return std::llabs(local_now - since);
}

json usb_status_of(const json& usbstor) {
  if (!usbstor.is_object() || usbstor.empty()) return "disabled";
  const json start = usbstor.value("Start", json());
  return start.is_null() || start == 3 ? "enabled" : "disabled";
}

json rdp_status_of(const json& policy, const json& terminal_server) {
  json deny;
  if (!record_field(policy, "fDenyTSConnections").is_null()) {
    log().info("SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services reg is being used to detect rdp");
    deny = record_field(policy, "fDenyTSConnections");
  } else {
    log().info("SYSTEM\\CurrentControlSet\\Control\\Terminal Server reg is being used to detect rdp");
    deny = record_field(terminal_server, "fDenyTSConnections");
  }
  return deny == 1 ? std::string(DISABLED_VALUE) : std::string(ENABLED_VALUE);
}

std::vector<std::string> directory_captions(const json& full_info, const std::string& domain,
                                            const std::vector<std::string>& local_captions) {
  std::vector<std::string> logon_ids;
  for (const auto& session : record_field(full_info, "win32_logonsession")) {
    const json id = record_field(session, "LogonId");
    if (id.is_null()) continue;
    logon_ids.push_back(id.is_string() ? id.get<std::string>() : id.dump());
  }
  const std::string own = ascii_lower(domain);
  std::vector<std::string> captions;
  for (const auto& user : record_field(full_info, "win32_loggedonuser")) {
    const json id = record_field(user, "logonid");
    const std::string id_text = id.is_string() ? id.get<std::string>() : id.dump();
    if (id.is_null() || std::find(logon_ids.begin(), logon_ids.end(), id_text) == logon_ids.end()) continue;
    const std::string user_domain = ascii_lower(text_of(record_field(user, "antecedent_domain")));
    const std::string name = text_of(record_field(user, "antecedent_name"));
    if (user_domain.empty() || name.empty() || user_domain == own) continue;
    const std::string caption = user_domain + "\\" + ascii_lower(name);
    if (std::find(local_captions.begin(), local_captions.end(), caption) == local_captions.end())
      captions.push_back(caption);
  }
  return captions;
}

json agent_events_of(const json& records, std::string_view source) {
  json events = json::array();
  if (!records.is_array()) return events;
  const std::string wanted = ascii_lower(source);
  for (const auto& record : records) {
    if (ascii_lower(text_of(record_field(record, "source"))) != wanted) continue;
    events.push_back(json{{"id", record_field(record, "id")},
                          {"time", record_field(record, "time")},
                          {"entrytype", record_field(record, "entrytype")},
                          {"source", record_field(record, "source")},
                          {"message", record_field(record, "message")}});
  }
  return events;
}

// ---- Queries ----------------------------------------------------------------------

json get_query_user(SystemCalls& sys) {
  const WindowsCalls calls(sys);
  return guard_for(sys).run("get_query_user", GuardSpec{{Kind::List}}, [&] {
    json result;
    {
      DisableFileSystemRedirection redirection(calls);
      result = calls.run_shell("query user");
    }
    const json pages = calls.code_pages();
    // Redirected, the command writes in the console's (OEM) code page.
    const json oem = record_field(pages, "oem");
    const json ansi = record_field(pages, "ansi");
    return parse_query_user_lines(output_lines(text_of(record_field(result, "stdout"))),
                                  oem.is_number_integer() ? std::optional<int>(oem.get<int>()) : std::nullopt,
                                  ansi.is_number_integer() ? ansi.get<int>() : CP_UTF8_NUMBER);
  });
}

json get_loggedonuser(SystemCalls& sys) {
  return guard_for(sys).run("get_loggedonuser", GuardSpec{{Kind::List}}, [&] {
    json users = json::array();
    for (const auto& record : Wmi(sys).logged_on_user()) {
      users.push_back(json{{"antecedent_name", get_name_from_antecedent(record_field(record, "Antecedent"))},
                           {"antecedent_domain", get_domain_from_antecedent(record_field(record, "Antecedent"))},
                           {"logonid", get_logon_id_from_dependent(record_field(record, "Dependent"))}});
    }
    return users;
  });
}

json get_logged_users_full_info(SystemCalls& sys) {
  return guard_for(sys).run("get_logged_users_full_info", MAP_OR_EMPTY, [&] {
    return json{{"query user", get_query_user(sys)},
                {"win32_logonsession", WindowsQueries(sys).get_logon_sessions()},
                {"win32_loggedonuser", get_loggedonuser(sys)}};
  });
}

json get_users_account_wmi(SystemCalls& sys, const json& full_info, const std::string& domain, bool formatted,
                           std::optional<std::int64_t> limit) {
  return guard_for(sys).run("get_users_account_wmi", LIST_OR_EMPTY, [&]() -> json {
    if (!full_info.is_object()) return json::array();
    json fields = json::array();
    for (const auto& [property, key] : USER_ACCOUNT_WMI_MAP_FIELDS.items()) fields.push_back(property);
    const Wmi wmi(sys);
    json accounts = wmi.user_account(fields, true);
    std::vector<std::string> local_captions;
    for (const auto& account : accounts) local_captions.push_back(text_of(record_field(account, "Caption")));
    const auto captions = directory_captions(full_info, domain, local_captions);
    if (!captions.empty()) {
      if (limit && *limit == 0) {
        log().debug("We will not search for users by captions because limit=0");
      } else {
        for (auto& account : wmi.user_account(fields, nullptr, captions, limit)) accounts.push_back(std::move(account));
      }
    }
    return formatted ? rename_keys(accounts, USER_ACCOUNT_WMI_MAP_FIELDS) : accounts;
  });
}

json get_groups_wmi(SystemCalls& sys, bool formatted, bool local_account) {
  GuardSpec spec = LIST_OR_EMPTY;
  spec.raise_wmi_errors = false;
  return guard_for(sys).run("get_groups_wmi", spec, [&] {
    json fields = json::array();
    for (const auto& [property, key] : GROUP_WMI_MAP_FIELDS.items()) fields.push_back(property);
    const json groups = Wmi(sys).group(fields, local_account);
    return formatted ? rename_keys(groups, GROUP_WMI_MAP_FIELDS) : groups;
  });
}

json get_application_log_event_viewer(SystemCalls& sys, const json& server, const std::string& log_type) {
  try {
    return agent_events_of(WindowsCalls(sys).event_log_read(server, log_type), log_type);
  } catch (const std::exception& e) {
    log().warning("Error to get Event Viewer log: {}", e.what());
    return json::array();
  }
}

void add_agent_events_to_archive(SystemCalls& sys, const std::filesystem::path& archive) {
  const json events = get_application_log_event_viewer(sys, nullptr, std::string(AGENT_EVENT_SOURCE));
  ZipArchive zip(archive);
  zip.add_data(EVENT_LOG_ENTRY_NAME, events.dump(4, ' ', true));
  zip.close();
}

// ---- The collector ----------------------------------------------------------------

WindowsStatusCollector::WindowsStatusCollector(SystemCalls& sys, const HoldraConfig* config, bool stand_alone,
                                               StatusSources sources, const Clock& clock, json extra_data)
    : StatusCollector(config, stand_alone, std::move(sources), std::move(extra_data)),
      routed_(sys),
      sys_(sys),
      wmi_(sys),
      registry_(sys),
      queries_(sys),
      services_(sys),
      clock_(clock),
      guard_(log(), sys.platform() == WINDOWS_PLATFORM) {
  provide("inv_antivirus", [this] { inv_antivirus(); });
  provide("inv_default_ip", [this] { inv_default_ip(); });
  provide("inv_description", [this] { inv_description(); });
  provide("inv_firewall", [this] { inv_firewall(); });
  provide("inv_geolocation", [this] { inv_geolocation(); });
  provide("inv_logged_users_full", [this] { inv_logged_users_full(); });
  provide("inv_loggedusers", [this] { inv_loggedusers(); });
  provide("inv_mapped_drives", [this] { inv_mapped_drives(); });
  provide("inv_memory", [this] { inv_memory(); });
  provide("inv_network_connections", [this] { inv_network_connections(); });
  provide("inv_remote_desktop", [this] { inv_remote_desktop(); });
  provide("inv_shared_drives", [this] { inv_shared_drives(); });
  provide("inv_update_status", [this] { inv_update_status(); });
  provide("inv_uptime", [this] { inv_uptime(); });
  provide("inv_usb", [this] { inv_usb(); });
  provide("inv_windows_defender", [this] { inv_windows_defender(); });
}

void WindowsStatusCollector::inv_antivirus() {
  data_["antivirus"] = guard_.run("inv_antivirus", LIST_OR_EMPTY, [&] {
    return queries_.research_if_windows_defender_is_null(queries_.get_antivirus_info());
  });
}

void WindowsStatusCollector::inv_default_ip() { data_["default_ip"] = DefaultIpWindows::get_default_ip(routed_, config_); }

void WindowsStatusCollector::inv_description() {
  data_["description"] = guard_.run("inv_description", TEXT_OR_NULL, [&]() -> json {
    if (!wmi_.is_working()) return nullptr;
    const json systems = wmi_.info(wmi_classes::OperatingSystem, json::array({"Description"}));
    const json description = systems.empty() ? json() : record_field(systems.front(), "Description");
    if (!description.is_string()) return nullptr;
    return utf8_prefix(description.get<std::string>(), DESCRIPTION_MAX_CHARACTERS);
  });
}

void WindowsStatusCollector::inv_firewall() {
  data_["firewall"] = guard_.run("inv_firewall", TEXT_OR_NULL, [&]() -> json {
    const json products = queries_.get_firewall_info();
    if (products.is_array() && !products.empty()) {
      log().info("trying get the firewall status with WMI");
      log().info("{}", json_text(products));
      for (const auto& product : products) {
        const std::string name = text_of(record_field(product, "name"));
        log().info("Getting firewall data from {}", name);
        if (record_field(product, "enabled") == 1) {
          log().info("The firewall ({}) is enabled", name);
          return std::string(ENABLED_VALUE);
        }
      }
    }
    const json enabled = record_field(registry_.get_firewall(), "EnableFirewall");
    return enabled.is_number() && enabled != 0 ? std::string(ENABLED_VALUE) : std::string(DISABLED_VALUE);
  });
}

std::string windows_release(SystemCalls& sys) {
  const json systems = Wmi(sys).info(wmi_classes::OperatingSystem, json::array({"Version"}));
  const std::string version = systems.empty() ? std::string() : text_of(record_field(systems.front(), "Version"));
  return version.starts_with("10.") ? std::string("10") : version;
}

void WindowsStatusCollector::inv_geolocation() {
  data_["geolocation"] = guard_.run("inv_geolocation", MAP_OR_EMPTY, [&]() -> json {
    if (config_ == nullptr || !config_->geolocation_active()) return json::object();
    if (windows_release(routed_) != "10") return json::object();
    return get_geolocation(config_->app_path(), host_command_runner());
  });
}

void WindowsStatusCollector::inv_logged_users_full() {
  data_["logged_users_full_info"] = get_logged_users_full_info(routed_);
}

void WindowsStatusCollector::inv_loggedusers() { data_["logged_users"] = queries_.get_logged_users(); }

void WindowsStatusCollector::inv_mapped_drives() {
  data_["mapped_drives"] = guard_.run("inv_mapped_drives", LIST_OR_EMPTY, [&] {
    json drives = registry_.get_mapped_drives();
    for (auto& drive : drives) dict_keys_to_snake_case(drive);
    return drives;
  });
}

void WindowsStatusCollector::inv_memory() {
  data_["memory"] = json{{"size", queries_.get_memory_info("size")}, {"available", queries_.get_memory_info("available")}};
}

void WindowsStatusCollector::inv_network_connections() { data_["network_connections"] = services_.get_netstat(); }

json WindowsStatusCollector::teamviewer_id() const {
  return guard_.run("teamviewer_id", INT_OR_NULL, [&]() -> json {
    json values;
    try {
      values = registry_.get_teamviewer_wow64();
    } catch (const std::exception& e) {
      log().log(LogLevel::ERROR, "Failed to get the TeamviewerID, trying without Wow6432", e);
    }
    if (!values.is_object() || values.empty()) values = registry_.get_teamviewer();
    const json id = record_field(values, "ClientID");
    return id.is_number_integer() && id != 0 ? id : json(nullptr);
  });
}

std::string WindowsStatusCollector::program_data() const {
  const json variable = sys_.environment_variable("programdata");
  return variable.is_string() && !variable.get_ref<const std::string&>().empty() ? variable.get<std::string>()
                                                                                : std::string("C:\\ProgramData");
}

json WindowsStatusCollector::anydesk_id() const {
  return guard_.run("anydesk_id", INT_OR_NULL, [&]() -> json {
    const std::string path = program_data() + "\\AnyDesk\\system.conf";
    if (sys_.is_file(path) != true) return nullptr;
    json id = nullptr;
    for (const auto& line : split_on(text_of(sys_.read_user_file(path)), '\n')) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos || std::string(strip(std::string_view(line).substr(0, equals))) != "ad.anynet.id")
        continue;
      const auto number = integer_of(strip(std::string_view(line).substr(equals + 1)));
      id = number ? json(*number) : json(nullptr);
    }
    return id;
  });
}

void WindowsStatusCollector::inv_remote_desktop() {
  json desktop = json::object();
  desktop["rdp_status"] = false;
  desktop["rdp_port"] = nullptr;
  try {
    const json policy = registry_.get_rdp_win_nt();
    const json terminal_server = registry_.get_rdp();
    const json settings = registry_.get_rdp_settings();
    desktop["rdp_status"] = rdp_status_of(policy, terminal_server);
    desktop["rdp_port"] = integer_or_null(record_field(settings, "PortNumber"));
  } catch (const WMIexception&) {
    throw;
  } catch (const std::exception& e) {
    // The server has always received false here when the registry could not be read.
    log().log(LogLevel::ERROR, "Error getting the rdp status", e);
  }
  desktop["teamviewer_id"] = teamviewer_id();
  desktop["anydesk_id"] = anydesk_id();
  desktop["anydesk_ids"] = get_anydesk_for_windows(sys_, guard_, program_data());
  desktop["realvnc"] = guard_.run("realvnc", INT_OR_NULL, [&]() -> json {
    return integer_or_null(record_field(registry_.get_realvnc(), "AllowIpListenRfb"));
  });
  desktop["splashtop"] = guard_.run("splashtop", LIST_OR_EMPTY, [&] {
    json maps = registry_.get_splashtop();
    for (auto& map : maps) dict_keys_to_snake_case(map);
    return maps;
  });
  data_["remote_desktop"] = std::move(desktop);
}

void WindowsStatusCollector::inv_shared_drives() {
  data_["shared_drives"] = guard_.run("inv_shared_drives", LIST_OR_EMPTY, [&] {
    json drives = json::array();
    if (!wmi_.is_working()) return drives;
    drives = wmi_.info(wmi_classes::SharedDrives, SHARED_DRIVES_WMI_FIELDS);
    for (auto& drive : drives) dict_keys_to_snake_case(drive);
    return drives;
  });
}

void WindowsStatusCollector::inv_update_status() {
  data_["update_service"] = queries_.wua_is_working();
  data_["update_last_search_date"] = queries_.get_last_search_update_date();
}

json WindowsStatusCollector::uptime_from_net_statistics() const {
  std::int64_t offset = 0;
  if (sources_.timezone) offset = offset_seconds(sources_.timezone().first);
  const std::int64_t local_now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count() + offset;
  std::string last_error;
  for (const char* command : {"net statistics server", "net statistics workstation"}) {
    try {
      return net_statistics_uptime(queries_.run_command(command), local_now);
    } catch (const std::exception& e) {
      last_error = e.what();
    }
  }
  throw HoldraError("net statistics gave no uptime: " + last_error);
}

void WindowsStatusCollector::inv_uptime() {
  const auto non_zero = [](const json& value) { return value.is_number_integer() && value != 0; };
  json uptime = guard_.run("uptime_pdh", INT_OR_NULL, [&]() -> json {
    const json value = sys_.pdh_english_counter(std::string(UPTIME_COUNTER));
    return value.is_number_integer() ? value : json(nullptr);
  });
  if (!non_zero(uptime))
    uptime = guard_.run("uptime_tick_count", INT_OR_NULL, [&]() -> json {
      const json ticks = sys_.tick_count();
      return ticks.is_number_integer() ? json(ticks.get<std::int64_t>() / 1000) : json(nullptr);
    });
  if (!non_zero(uptime))
    uptime = guard_.run("uptime_net_statistics", INT_OR_NULL, [&] { return uptime_from_net_statistics(); });
  data_["uptime"] = uptime;
}

void WindowsStatusCollector::inv_usb() {
  data_["usb"] = guard_.run("inv_usb", TEXT_OR_NULL, [&] { return usb_status_of(registry_.get_usb()); });
}

void WindowsStatusCollector::inv_windows_defender() {
  data_["windows_defender"] = guard_.run("inv_windows_defender", MAP_OR_EMPTY, [&]() -> json {
    json fields = json::array();
    for (const auto& name : WINDOWS_DEFENDER_VALUES) fields.push_back(name);
    const json found = wmi_.windows_defender(fields);
    return found.empty() ? json::object() : found.front();
  });
}

}  // namespace holdra
