#include "linux/udev.h"

#include "core/base/logger.h"
#include "core/base/system_calls.h"
#include "linux/hw_tools.h"

namespace holdra {

json parse_udevadm_properties(std::string_view output) {
  json properties = json::object();
  for (auto line : split_lines(output)) {
    line = strip(line);
    const auto equals = line.find('=');
    if (line.empty() || equals == std::string_view::npos) continue;
    properties[std::string(strip(line.substr(0, equals)))] = std::string(strip(line.substr(equals + 1)));
  }
  return properties;
}

json udevadm(LinuxCalls sys, const std::string& path) {
  return parse_udevadm_properties(command_stdout(sys, {"udevadm", "info", "--query=property", "--path=" + path}));
}

std::optional<std::string> udevadm_property_path(const std::vector<std::string>& argv) {
  static constexpr std::string_view kPath = "--path=";
  if (argv.size() != 4 || argv[0] != "udevadm" || argv[1] != "info" || argv[2] != "--query=property" ||
      !argv[3].starts_with(kPath))
    return std::nullopt;
  return argv[3].substr(kPath.size());
}

json device_info(LinuxCalls sys, const std::string& path, std::string_view default_kind) {
  json info = empty_device_identifier(default_kind);
  for (auto [key, file] : {std::pair{"vendor_id", "device/vendor"},
                           {"device_id", "device/device"},
                           {"subsystem_vendor_id", "device/subsystem_vendor"},
                           {"subsystem_device_id", "device/subsystem_device"}}) {
    try {
      const auto value = strip(read_text(sys, path + "/" + file));
      info[key] = std::string(value.substr(std::min<std::size_t>(2, value.size())));
    } catch (const std::exception&) {
    }
  }
  try {
    if (read_text(sys, path + "/device/uevent").find("PCI_ID") != std::string::npos) info["kind"] = "pci";
  } catch (const std::exception&) {
    hardware_log().warning("Cannot check if is a pci device on {}", default_kind);
  }
  try {
    const std::string listing = command_stdout(sys, {"lsusb"});
    if (info["vendor_id"].is_string() && info["device_id"].is_string()) {
      const std::string pair = info["vendor_id"].get<std::string>() + ":" + info["device_id"].get<std::string>();
      if (listing.find(pair) != std::string::npos) info["kind"] = "usb";
    }
  } catch (const std::exception&) {
    hardware_log().warning("Cannot check if is a usb device on {}", default_kind);
  }
  return info;
}

}  // namespace holdra
