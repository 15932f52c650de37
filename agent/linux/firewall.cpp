#include "linux/firewall.h"

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/system_calls.h"
#include "linux/text_fields.h"
#include "linux/tool_output.h"

namespace holdra {

namespace {

Logger& log() { return *get_logger("firewall"); }

std::vector<std::string> shell_lines(LinuxCalls sys, const std::string& command_line) {
  log().debug("About to run {}", command_line);
  const std::string output = command_stdout(sys.run_shell(command_line, TOOL_TIME_LIMIT));
  std::vector<std::string> lines;
  for (auto line : text_lines(output)) lines.emplace_back(line);
  return lines;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_unit_mark(std::string_view word) { return word == "\u25CF" || word == "*"; }

// Where systemd looks for unit files of the system instance, highest priority
// first.
constexpr std::string_view UNIT_DIRECTORIES[] = {"/etc/systemd/system", "/run/systemd/system",
                                                 "/usr/local/lib/systemd/system", "/lib/systemd/system",
                                                 "/usr/lib/systemd/system"};

// Whether a unit file of `service` is installed (enabled, disabled or masked):
// what "systemctl list-unit-files" would list, without making systemd load
// every unit file (over half a second on a host without a running systemd).
bool unit_file_installed(LinuxCalls sys, const std::string& service) {
  for (auto directory : UNIT_DIRECTORIES) {
    const json found = sys.exists(fmt::format("{}/{}", directory, service));
    if (found.is_boolean() && found.get<bool>()) return true;
  }
  return false;
}

}  // namespace

json parse_systemctl_units(std::string_view output) {
  json units = json::object();
  for (auto line : text_lines(output)) {
    auto words = text_words(line);
    if (!words.empty() && is_unit_mark(words.front())) words.erase(words.begin());
    if (words.size() < 5) continue;
    std::string description;
    for (std::size_t i = 4; i < words.size(); ++i) {
      if (i > 4) description += ' ';
      description += words[i];
    }
    units[std::string(words[0])] =
        json{{"load", words[1]}, {"active", words[2]}, {"sub", words[3]}, {"description", description}};
  }
  return units;
}

json get_systemctl_list_units(LinuxCalls sys, std::string_view type) {
  const std::string command_line = fmt::format("systemctl list-units --type={} --no-pager --no-legend --all", type);
  log().debug("About to run {}", command_line);
  return parse_systemctl_units(command_stdout(sys.run_shell(command_line, TOOL_TIME_LIMIT)));
}

std::string get_firewall_status(LinuxCalls sys, bool check_list_unit_files, bool check_custom_services) {
  try {
    const json units = get_systemctl_list_units(sys, "service");
    bool installed = false;
    for (auto service_name : FIREWALL_SERVICES) {
      const std::string service(service_name);
      if (units.contains(service)) {
        const auto& unit = units[service];
        const std::string active = lower(unit["active"].get<std::string>());
        if (lower(unit["sub"].get<std::string>()) == "running" &&
            (active == "active" || active == "reloading" || active == "activating"))
          return std::string(ENABLED_VALUE);
        installed = true;
      }
      if (check_custom_services && service == "ufw.service") {
        const auto lines = shell_lines(sys, "ufw status");
        if (!lines.empty() && lines.front() == fmt::format("Status: {}", "active")) return std::string(ENABLED_VALUE);
      }
      if (check_list_unit_files && unit_file_installed(sys, service)) installed = true;
    }
    return std::string(installed ? DISABLED_VALUE : NOT_AVAILABLE_VALUE);
  } catch (const std::exception& e) {
    log().log(LogLevel::WARNING, "Cannot get the firewall status", e);
    return std::string(NOT_AVAILABLE_VALUE);
  }
}

}  // namespace holdra
