#include "linux/os_collector.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/platform.h"
#include "core/base/value_guard.h"
#include "core/base/system_calls.h"
#include "linux/text_fields.h"
#include "linux/tool_output.h"

namespace holdra {

namespace {

constexpr std::string_view OS_RELEASE_FILE = "/etc/os-release";
constexpr std::string_view OS_RELEASE_FALLBACK_FILE = "/usr/lib/os-release";
constexpr std::string_view RESOLV_CONF_FILE = "/etc/resolv.conf";
constexpr std::string_view ROUTE_FILE = "/proc/net/route";

// A value of an os-release assignment as the shell reads it.
std::string shell_value(std::string_view raw) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        out += c;
    } else if (c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string field_or_empty(const std::map<std::string, std::string, std::less<>>& fields, std::string_view key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

bool has_digit(std::string_view text) { return text.find_first_of("0123456789") != std::string_view::npos; }

// "7 (Core)" -> "Core", "8, Jessie" -> "Jessie".
std::string codename_from_version(std::string_view version) {
  const auto open = version.find('(');
  if (open != std::string_view::npos) {
    const auto close = version.find(')', open);
    if (close != std::string_view::npos) {
      const auto inside = version.substr(open + 1, close - open - 1);
      if (!inside.empty() && !has_digit(inside)) return std::string(inside);
    }
  }
  const auto comma = version.find(',');
  if (comma != std::string_view::npos) {
    const auto rest = strip_text(version.substr(comma + 1));
    if (!rest.empty() && !has_digit(rest)) return std::string(rest);
  }
  return {};
}

std::string strip_double_quotes(std::string_view text) {
  const auto first = text.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of('"') - first + 1));
}

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The four bytes of a 32-bit number as the host stores it, as a dotted quad.
std::string host_order_address(std::uint32_t value) {
  unsigned char bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace

std::map<std::string, std::string, std::less<>> parse_os_release(std::string_view text) {
  std::map<std::string, std::string, std::less<>> fields;
  for (auto line : text_lines(text)) {
    line = strip_text(line);
    if (line.empty() || line.starts_with('#')) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    fields[std::string(strip_text(line.substr(0, eq)))] = shell_value(strip_text(line.substr(eq + 1)));
  }
  return fields;
}

OsReleaseTriple os_release_triple(const std::map<std::string, std::string, std::less<>>& fields) {
  OsReleaseTriple triple{field_or_empty(fields, "NAME"), field_or_empty(fields, "VERSION_ID"),
                         field_or_empty(fields, "VERSION_CODENAME")};
  if (triple.codename.empty()) triple.codename = field_or_empty(fields, "UBUNTU_CODENAME");
  if (triple.codename.empty()) triple.codename = codename_from_version(field_or_empty(fields, "VERSION"));
  return triple;
}

OsReleaseTriple read_os_release_triple(LinuxCalls sys) {
  for (auto path : {OS_RELEASE_FILE, OS_RELEASE_FALLBACK_FILE}) {
    try {
      return os_release_triple(parse_os_release(read_text_file(sys, path)));
    } catch (const FileError&) {
      // a system without this file may have the other one
    }
  }
  return {};
}

std::pair<std::string, std::string> parse_os_release_name_version(std::string_view text) {
  std::map<std::string, std::string, std::less<>> fields;
  for (auto line : text_lines(text)) {
    line = strip_text(line);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos)
      throw HoldraError(fmt::format("Not a key and a value: {}", line));
    fields[std::string(line.substr(0, eq))] = strip_double_quotes(line.substr(eq + 1));
  }
  auto get = [&](std::string_view key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string("n/a") : it->second;
  };
  return {get("NAME"), get("VERSION")};
}

std::pair<std::string, std::string> get_distro(LinuxCalls sys) {
  auto triple = read_os_release_triple(sys);
  if (!triple.name.empty() || !triple.version.empty()) return {triple.name, triple.version};
  try {
    return parse_os_release_name_version(read_text_file(sys, OS_RELEASE_FILE));
  } catch (const std::exception& e) {
    get_logger("linux_os")->log(LogLevel::DEBUG, "Cannot read the distribution", e);
    return {};
  }
}

json parse_resolv_conf_nameservers(std::string_view text) {
  json servers = json::array();
  for (auto line : text_lines(text)) {
    if (!line.starts_with("nameserver")) continue;
    const auto words = text_words(line);
    if (words.size() < 2) throw HoldraError(fmt::format("No server on the line: {}", line));
    servers.push_back(words[1]);
  }
  return servers;
}

json parse_route_gateways(std::string_view text) {
  json gateways = json::array();
  for (auto line : text_lines(text)) {
    if (line.starts_with("Iface") || strip_text(line).empty()) continue;
    const auto columns = text_words(line);
    if (columns.size() < 4) throw HoldraError(fmt::format("Not a route: {}", line));
    if (columns[1] != "00000000") continue;
    const auto flags = parse_hex32(columns[3]);
    if (!flags) throw HoldraError(fmt::format("Not a route: {}", line));
    if ((*flags & 0x2) == 0) continue;
    const auto gateway = parse_hex32(columns[2]);
    if (!gateway || columns[2].size() != 8) throw HoldraError(fmt::format("Not a route: {}", line));
    gateways.push_back(host_order_address(*gateway));
  }
  return gateways;
}

json domains_of_fqdn(std::string_view fqdn) {
  const auto dot = fqdn.find('.');
  if (dot == std::string_view::npos) return json::array();
  return json::array({fqdn.substr(dot + 1)});
}

// ---- collector ----

LinuxOSCollector::LinuxOSCollector(LinuxCalls sys, json extra_data) : OSCollector(std::move(extra_data)), sys_(sys) {
  provide("inv_arch", [this] { inv_arch(); });
  provide("inv_current_user", [this] { inv_current_user(); });
  provide("inv_distribution", [this] { inv_distribution(); });
  provide("inv_dns", [this] { inv_dns(); });
  provide("inv_domains", [this] { inv_domains(); });
  provide("inv_full_name", [this] { inv_full_name(); });
  provide("inv_gateway", [this] { inv_gateway(); });
  provide("inv_groups", [this] { inv_groups(); });
  provide("inv_hostname", [this] { inv_hostname(); });
  provide("inv_kernel", [this] { inv_kernel(); });
  provide("inv_language", [this] { inv_language(); });
  provide("inv_name", [this] { inv_name(); });
  provide("inv_users", [this] { inv_users(); });
  provide("inv_version", [this] { inv_version(); });
}

json LinuxOSCollector::uname_field(const char* name) {
  const json names = sys_.uname();
  if (!names.is_object() || !names.contains(name)) throw HoldraError("No uname information");
  return names[name];
}

void LinuxOSCollector::inv_arch() {
  data_["arch"] = guarded("arch", GuardSpec{}, [] { return std::to_string(sizeof(void*) * 8); });
}

void LinuxOSCollector::inv_current_user() {
  data_["current_user"] = guarded("current_user", GuardSpec{}, [this] { return sys_.login_user(); });
}

void LinuxOSCollector::inv_distribution() {
  data_["distribution"] = guarded("distribution", GuardSpec{}, [this] { return get_distro(sys_).first; });
}

void LinuxOSCollector::inv_dns() {
  data_["dns"] = guarded("dns", GuardSpec{{Kind::List}},
                         [this] { return parse_resolv_conf_nameservers(read_text_file(sys_, RESOLV_CONF_FILE)); });
}

void LinuxOSCollector::inv_domains() {
  data_["domains"] = guarded("domains", GuardSpec{{Kind::List}}, [this] {
    const json fqdn = sys_.fqdn();
    if (!fqdn.is_string()) throw HoldraError("No qualified host name");
    return domains_of_fqdn(fqdn.get<std::string>());
  });
}

void LinuxOSCollector::inv_full_name() {
  const auto t = read_os_release_triple(sys_);
  if (t.name.empty() && t.version.empty() && t.codename.empty()) {
    // The platform description of the running system, as os_version gives it.
    data_["full_name"] = guarded("os_version", GuardSpec{}, [this] {
      const json names = sys_.uname();
      if (!names.is_object()) throw HoldraError("No uname information");
      return format_os_version(names.value("sysname", ""), names.value("release", ""), names.value("machine", ""),
                               names.value("libc", ""));
    });
    return;
  }
  data_["full_name"] = t.name + " " + t.version + " " + t.codename;
}

void LinuxOSCollector::inv_gateway() {
  data_["gateway"] = guarded("gateway", GuardSpec{{Kind::List}},
                             [this] { return parse_route_gateways(read_text_file(sys_, ROUTE_FILE)); });
}

void LinuxOSCollector::inv_groups() {
  // Unguarded: without the group database there is no operating-system category.
  const json groups = sys_.all_groups();
  if (!groups.is_array()) throw HoldraError("Cannot read the group database");
  json names = json::array();
  for (const auto& g : groups) names.push_back(g.at("name"));
  data_["groups"] = std::move(names);
}

void LinuxOSCollector::inv_hostname() {
  data_["hostname"] = guarded("hostname", GuardSpec{}, [this] { return uname_field("nodename"); });
}

void LinuxOSCollector::inv_kernel() {
  data_["kernel"] = guarded("kernel", GuardSpec{}, [this] { return uname_field("release"); });
}

void LinuxOSCollector::inv_language() {
  data_["language"] = guarded("language", GuardSpec{}, [this] { return sys_.locale_language(); });
}

void LinuxOSCollector::inv_name() { data_["name"] = read_os_release_triple(sys_).name; }

void LinuxOSCollector::inv_users() { data_["users"] = json::array(); }

void LinuxOSCollector::inv_version() { data_["version"] = read_os_release_triple(sys_).version; }

}  // namespace holdra
