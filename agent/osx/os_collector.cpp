#include "osx/os_collector.h"

#include <cstdint>
#include <limits>

#include "core/base/identity.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "core/base/value_guard.h"

namespace holdra {

namespace {

const GuardSpec TEXT{{Kind::Text}};
const GuardSpec LIST{{Kind::List}};

json lines_of(const json& out) {
  json lines = json::array();
  if (!out.is_string()) return lines;
  for (const auto& line : split_lines(out.get_ref<const std::string&>()))
    if (!strip(line).empty()) lines.push_back(std::string(line));
  return lines;
}

}  // namespace

OSXOSCollector::OSXOSCollector(OsxTools tools, json extra_data) : OSCollector(std::move(extra_data)), tools_(tools) {
  provide("inv_arch", [this] { inv_arch(); });
  provide("inv_build", [this] { inv_build(); });
  provide("inv_current_user", [this] { inv_current_user(); });
  provide("inv_dns", [this] { inv_dns(); });
  provide("inv_domains", [this] { inv_domains(); });
  provide("inv_full_name", [this] { inv_full_name(); });
  provide("inv_gateway", [this] { inv_gateway(); });
  provide("inv_groups", [this] { inv_groups(); });
  provide("inv_hostname", [this] { inv_hostname(); });
  provide("inv_language", [this] { inv_language(); });
  provide("inv_name", [this] { inv_name(); });
  provide("inv_users", [this] { inv_users(); });
  provide("inv_version", [this] { inv_version(); });
}

void OSXOSCollector::inv_arch() {
  data_["arch"] = std::numeric_limits<std::size_t>::max() > 4294967296ULL ? "64" : "32";
}

void OSXOSCollector::inv_build() {
  data_["build"] = ValueGuard(log_, false).run("build", TEXT, clean_str_probe([this] {
    return tools_.execute_command({{"sw_vers"}, {"grep", "BuildVersion:"}, {"awk", "{print $2,$3,$4}"}});
  }));
}

void OSXOSCollector::inv_current_user() {
  data_["current_user"] = ValueGuard(log_, false).run("current_user", TEXT, [this]() -> json {
    json user = nullptr;
    try {
      user = tools_.sys().console_user();
    } catch (const std::exception&) {
      log_.warning("Failed to get the username using SCDynamicStoreCopyConsoleUser");
    }
    if (!user.is_string() || user.get_ref<const std::string&>().empty()) {
      log_.info("First try to get the username failed. Trying with fallback 1");
      user = tools_.execute_command(
          {{"last"}, {"grep", "-v", "reboot"}, {"grep", "-v", "shutdown"}, {"head", "-n", "1"}, {"awk", "{print $1}"}});
      if (user.is_null()) {
        log_.info("First fallback to get the username failed. Trying with fallback 2");
        user = tools_.execute_command({{"w"}, {"awk", "{print $1}"}, {"tail", "-n", "1"}});
      }
    }
    if (!user.is_string() || user.get_ref<const std::string&>().empty()) {
      log_.warning("Failed to get the username");
      return nullptr;
    }
    std::string name = user.get<std::string>();
    if (name.ends_with('\n')) name.pop_back();
    return name;
  });
}

void OSXOSCollector::inv_dns() {
  data_["dns"] = ValueGuard(log_, false).run("dns", GuardSpec{{Kind::List}, true}, [this] {
    return lines_of(tools_.execute_command(
        {{"cat", "/etc/resolv.conf"}, {"grep", "-v", "#"}, {"grep", "-v", "domain"}, {"awk", "{print $2}"}}));
  });
}

void OSXOSCollector::inv_domains() {
  const json host = tools_.execute_command({{"hostname"}});
  data_["domains"] = json::array({host.is_string() ? host : json(nullptr)});
}

void OSXOSCollector::inv_full_name() {
  data_["full_name"] = ValueGuard(log_, false).run("full_name", TEXT, [this] { return json(osx_os_version(tools_.sys())); });
}

void OSXOSCollector::inv_gateway() {
  data_["gateway"] = ValueGuard(log_, false).run("gateway", GuardSpec{{Kind::List}, true}, [this] {
    const json out = tools_.execute_command({{"netstat", "-nr"}, {"grep", "^default"}, {"awk", "{print $2;exit}"}});
    if (!out.is_string() || out.get_ref<const std::string&>().empty()) return json::array();
    std::string gateway = out.get<std::string>();
    for (char& c : gateway)
      if (c == '\n') c = ' ';
    return json::array({gateway});
  });
}

void OSXOSCollector::inv_groups() { data_["groups"] = json::array({"Users"}); }

void OSXOSCollector::inv_hostname() { data_["hostname"] = get_hostname(tools_.sys()); }

void OSXOSCollector::inv_language() {
  const json lang = tools_.sys().environment_variable("LANG");
  data_["language"] = lang.is_string() && !lang.get_ref<const std::string&>().empty() ? lang : json(nullptr);
}

json OSXOSCollector::product_version() {
  return ValueGuard(log_, false).run("version", TEXT, [this]() -> json {
    const json version = tools_.sys().product_version();
    if (!version.is_string() || !version.get_ref<const std::string&>().starts_with("10.16")) return version;
    log_.debug("The system reports the compatibility version {}: reading the real one", version.get<std::string>());
    tools_.environment().set("SYSTEM_VERSION_COMPAT", "0");
    const json text = tools_.execute_command({{"cat", "/System/Library/CoreServices/SystemVersion.plist"}});
    const json plist = text.is_string() ? parse_plist(text.get<std::string>()) : json();
    const json real = plist.is_object() ? plist.value("ProductVersion", json()) : json();
    log_.debug("Product version from SystemVersion.plist: {}", real.dump());
    return real;
  });
}

void OSXOSCollector::inv_name() { data_["name"] = product_version(); }

void OSXOSCollector::inv_users() {
  data_["users"] = json::array({json{{"groups", json::array({"Users"})}, {"username", "tavrin"}}});
}

void OSXOSCollector::inv_version() { data_["version"] = product_version(); }

}  // namespace holdra
