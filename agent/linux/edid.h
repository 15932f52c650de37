#pragma once
// Monitors: the EDID blocks the kernel exposes for each display connector.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"

namespace holdra {

using json = nlohmann::ordered_json;


// The bytes as lower-case hexadecimal text, two digits a byte, no separators.
std::string edid_to_hex(std::string_view bytes);

// One {"edid": hex} per connector under /sys/class/drm whose EDID file is
// readable and not empty, in path order.
json read_monitors(LinuxCalls sys);

}  // namespace holdra
