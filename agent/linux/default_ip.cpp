#include "linux/default_ip.h"

#include <filesystem>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/system_calls.h"
#include "linux/text_fields.h"
#include "linux/tool_output.h"

namespace holdra {

namespace {

std::string first_line(std::string_view text) {
  const auto lines = text_lines(text);
  return lines.empty() ? std::string() : std::string(strip_text(lines.front()));
}

}  // namespace

AdapterReader interface_address_reader(LinuxCalls sys) {
  return [sys](const std::string& sysfs_path) -> json {
    const std::string name = std::filesystem::path(sysfs_path).filename().string();
    const json rows = sys.interface_addresses();
    if (rows.is_array()) {
      for (const auto& row : rows)
        if (row.value("name", "") == name && row.value("family", "") == "ipv4")
          return json{{"address", row["address"]}};
    }
    return json{{"address", nullptr}};
  };
}

std::optional<std::string> parse_ip_route_default_device(std::string_view output) {
  for (auto line : text_lines(output)) {
    const auto words = text_words(line);
    if (words.empty() || words.front() != "default") continue;
    for (std::size_t i = 1; i + 1 < words.size(); ++i)
      if (words[i] == "dev") return std::string(words[i + 1]);
    return std::nullopt;
  }
  return std::nullopt;
}

DefaultIpLinux::DefaultIpLinux(LinuxCalls sys, AdapterReader adapter_reader)
    : sys_(sys), adapter_reader_(std::move(adapter_reader)) {}

json DefaultIpLinux::get_default_ip() {
  auto& log = *get_logger("default_ip");
  try {
    std::string interface =
        first_line(command_stdout(sys_.run_shell("route | grep UG | awk '{print $8}'", TOOL_TIME_LIMIT)));
    if (interface.empty())
      interface =
          parse_ip_route_default_device(command_stdout(sys_.run_shell("ip route", TOOL_TIME_LIMIT))).value_or("");
    if (interface.empty()) return nullptr;

    const json entries = sys_.glob(std::string(ADAPTERS_PATH) + "*");
    if (!entries.is_array()) throw HoldraError("Cannot list the network adapters");
    bool listed = false;
    for (const auto& entry : entries)
      listed = listed || std::filesystem::path(entry.get<std::string>()).filename().string() == interface;
    if (!listed) return nullptr;

    const json record = adapter_reader_(std::string(ADAPTERS_PATH) + interface);
    const json address = record.is_object() ? record.value("address", json()) : json();
    if (address.is_string() && !address.get<std::string>().empty()) return address;
  } catch (const std::exception& e) {
    log.log(LogLevel::WARNING, "Cannot get the default IP address", e);
  }
  return nullptr;
}

}  // namespace holdra
