#include "osx/status_collector.h"

#include <charconv>
#include <regex>

#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "core/base/value_guard.h"
#include "core/inventory/anydesk.h"
#include "core/server/http_session.h"
#include "linux/status_collector.h"
#include "osx/hardware_collector.h"

namespace holdra {

namespace {

std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

constexpr std::string_view TEAMVIEWER_PREFERENCES = "Library/Preferences/com.teamviewer.teamviewer.preferences.Machine.plist";

}  // namespace

json DefaultIpOsx::get_default_adapter_id(const std::string& server_url) {
  const std::string target = server_url.empty() ? std::string(TESTING_TARGET_HOST) : server_url;
  std::string interface;
  for (char c : tools_.output_text({{"route", "get", target}, {"grep", "interface: "}}))
    if (c != ' ' && c != '\t') interface += c;
  if (const auto at = interface.find("interface:"); at != std::string::npos) interface.erase(at, 10);
  interface = std::string(strip(interface));
  if (interface.empty()) {
    // The interface column is found by its header: the listing has had six
    // columns (Refs and Use) and has four since.
    interface = std::string(strip(tools_.output_text(
        {{"netstat", "-nr"},
         {"awk", "!column { for (i = 1; i <= NF; i++) if ($i == \"Netif\") column = i } "
                 "/default/ && column { print $column }"},
         {"head", "-n", "1"}})));
  }
  if (interface.empty()) {
    get_logger("tavrin-ostrel-agent")->warning("It was impossible to detect the default interface");
    return nullptr;
  }
  return interface;
}

json DefaultIpOsx::get_default_ip(const std::string& server_url) {
  const json interface = get_default_adapter_id(server_url);
  if (!interface.is_string()) return nullptr;
  for (const auto& name : get_network_adapters(tools_)) {
    if (name != interface) continue;
    const json mac = get_mac(tools_, name.get<std::string>());
    if (!mac.is_string() || strip(mac.get_ref<const std::string&>()).empty()) continue;
    return get_ip(tools_, name.get<std::string>());
  }
  return nullptr;
}

std::int64_t vm_stat_page_size(std::string_view output) {
  static const std::regex pattern("page size of ([0-9]+) bytes");
  const auto lines = split_lines(output);
  if (lines.empty()) return 4096;
  const std::string first(lines.front());
  std::smatch m;
  if (!std::regex_search(first, m, pattern)) return 4096;
  const auto size = whole_number(m[1].str());
  return size && *size > 0 ? *size : 4096;
}

std::optional<std::int64_t> vm_stat_available_mb(std::string_view output) {
  const auto lines = split_lines(output);
  std::optional<std::int64_t> inactive;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = strip(lines[i].substr(0, colon));
    std::string_view number = strip(lines[i].substr(colon + 1));
    if (number.ends_with('.')) number.remove_suffix(1);
    const auto count = whole_number(number);
    if (!count) throw HoldraError("Not a page count in vm_stat: " + std::string(lines[i]));
    if (name == "Pages inactive") inactive = *count;
  }
  if (!inactive) return std::nullopt;
  std::int64_t bytes = 0;
  if (*inactive < 0 || __builtin_mul_overflow(*inactive, vm_stat_page_size(output), &bytes))
    throw HoldraError("Not a page count in vm_stat: " + std::to_string(*inactive));
  return bytes / 1024 / 1024;
}

std::optional<std::int64_t> teamviewer_client_id(std::string_view plist) {
  const json preferences = parse_plist(plist);
  const json id = preferences.is_object() ? preferences.value("ClientID", json()) : json();
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

OSXStatusCollector::OSXStatusCollector(OsxTools tools, const HoldraConfig* config, bool stand_alone,
                                       StatusSources sources, json extra_data)
    : StatusCollector(config, stand_alone, std::move(sources), std::move(extra_data)), tools_(tools) {
  provide("inv_antivirus", [this] { inv_antivirus(); });
  provide("inv_default_ip", [this] { inv_default_ip(); });
  provide("inv_firewall", [this] { inv_firewall(); });
  provide("inv_logged_users", [this] { inv_logged_users(); });
  provide("inv_memory", [this] { inv_memory(); });
  provide("inv_remote_desktop", [this] { inv_remote_desktop(); });
  provide("inv_uptime", [this] { inv_uptime(); });
  provide("inv_usb", [this] { inv_usb(); });
}

void OSXStatusCollector::inv_antivirus() { data_["antivirus"] = json::array(); }

void OSXStatusCollector::inv_default_ip() {
  data_["default_ip"] = guarded("default_ip", GuardSpec{}, [this] {
    std::string server;
    if (config_ != nullptr) server = url_host(config_->server_url());
    return DefaultIpOsx(tools_).get_default_ip(server);
  });
}

void OSXStatusCollector::inv_firewall() {
  data_["firewall"] = guarded("firewall", GuardSpec{}, [this]() -> json {
    const json out = tools_.execute_command({{"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"}});
    if (!out.is_string()) return nullptr;
    return std::string(out.get_ref<const std::string&>().find("enabled") != std::string::npos ? ENABLED_VALUE
                                                                                               : DISABLED_VALUE);
  });
}

void OSXStatusCollector::inv_logged_users() {
  data_["logged_users"] = guarded("logged_users", GuardSpec{{Kind::Map}},
                                  [this] { return logged_users_by_first_login(tools_.sys().logged_in_users()); });
}

void OSXStatusCollector::inv_memory() {
  auto library_mb = [this](const char* key) -> json {
    const json memory = tools_.sys().memory();
    const json bytes = memory.is_object() ? memory.value(key, json()) : json();
    return bytes.is_number_integer() ? json(bytes.get<std::int64_t>() / 1024 / 1024) : json(nullptr);
  };
  json size = guarded("memory_size", GuardSpec{{Kind::Int}}, [&]() -> json {
    const json out = tools_.execute_command(
        profiler("SPHardwareDataType", {{"grep", "Memory:"}, {"awk", "{print $2*1024}"}}));
    if (!out.is_string()) return nullptr;
    const auto mb = whole_number(strip(out.get_ref<const std::string&>()));
    if (mb && *mb != 0) return *mb;
    return library_mb("total");
  });
  json available = guarded("memory_available", GuardSpec{{Kind::Int}}, [&]() -> json {
    const json out = tools_.execute_command({{"vm_stat"}});
    if (!out.is_string()) return nullptr;
    try {
      const auto mb = vm_stat_available_mb(out.get<std::string>());
      return mb ? json(*mb) : json(nullptr);
    } catch (const HoldraError&) {
      return library_mb("available");
    }
  });
  data_["memory"] = json{{"size", std::move(size)}, {"available", std::move(available)}};
}

json OSXStatusCollector::teamviewer_id() {
  const MacCalls sys = tools_.sys();
  std::vector<std::string> candidates;
  for (const auto& user : sys.glob("/Users/*"))
    if (user.is_string()) candidates.push_back(user.get<std::string>() + "/" + std::string(TEAMVIEWER_PREFERENCES));
  candidates.push_back("/" + std::string(TEAMVIEWER_PREFERENCES));
  json id = nullptr;
  for (const auto& path : candidates) {
    if (sys.exists(path) != json(true)) continue;
    log_.debug("Find teamviewer config in {}", path);
    const json text = sys.read_user_file(path);
    const auto client = text.is_string() ? teamviewer_client_id(text.get<std::string>()) : std::nullopt;
    id = client ? json(*client) : json(nullptr);
  }
  return id;
}

void OSXStatusCollector::inv_remote_desktop() {
  json record = json::object();
  record["teamviewer_id"] = guarded("teamviewer_id", GuardSpec{{Kind::Int}}, [this] { return teamviewer_id(); });
  record["anydesk_id"] = guarded("anydesk_id", GuardSpec{{Kind::Int}}, [this]() -> json {
    const json result = tools_.sys().run_shell("/Applications/AnyDesk.app/Contents/MacOS/AnyDesk --get-id");
    const json out = result.is_object() ? result.value("stdout", json()) : json();
    if (!out.is_string()) return nullptr;
    const auto id = whole_number(strip(out.get_ref<const std::string&>()));
    return id ? json(*id) : json(nullptr);
  });
  record["anydesk_ids"] = get_anydesk_for_osx(tools_.sys(), ValueGuard(log_, false));
  data_["remote_desktop"] = std::move(record);
}

void OSXStatusCollector::inv_uptime() {
  data_["uptime"] = guarded("uptime", GuardSpec{{Kind::Int}}, [this]() -> json {
    const json seconds = tools_.sys().uptime();
    if (!seconds.is_number()) return nullptr;
    return static_cast<std::int64_t>(seconds.get<double>());
  });
}

void OSXStatusCollector::inv_usb() {
  data_["usb"] = guarded("usb", GuardSpec{{Kind::Text}, false, DISABLED_VALUE}, [this] {
    const bool present = tools_.sys().exists("/System/Library/Extensions/IOUSBMassStorageClass.kext") == json(true);
    return std::string(present ? ENABLED_VALUE : DISABLED_VALUE);
  });
}

}  // namespace holdra
