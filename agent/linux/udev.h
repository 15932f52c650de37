#pragma once
// Devices of the kernel's sysfs tree: their udev properties and their device
// identifier record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"
#include "core/inventory/collector.h"

namespace holdra {

using json = nlohmann::ordered_json;


// The KEY=value lines of `udevadm info --query=property` as a map (stripped
// key and value, split at the first "="); other lines are ignored.
json parse_udevadm_properties(std::string_view output);

// The udev properties of the sysfs device at `path`. Throws when udevadm cannot
// be run.
json udevadm(LinuxCalls sys, const std::string& path);

// The sysfs path of a `udevadm info --query=property --path=PATH` argument
// vector, as udevadm() runs it; nullopt for any other.
std::optional<std::string> udevadm_property_path(const std::vector<std::string>& argv);

// The device identifier record of a sysfs device: the four ids from the files
// device/vendor, device/device, device/subsystem_vendor, device/subsystem_device
// (without their "0x"), null when unreadable; `kind` is `default_kind`, "pci"
// when device/uevent names a PCI_ID, and "usb" when lsusb lists "vendor:device".
// The names are left null for the caller.
json device_info(LinuxCalls sys, const std::string& path, std::string_view default_kind);

}  // namespace holdra
