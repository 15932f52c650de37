#include "linux/edid.h"

#include "core/base/system_calls.h"
#include "linux/hw_tools.h"

namespace holdra {

std::string edid_to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 0x0F];
  }
  return hex;
}

json read_monitors(LinuxCalls sys) {
  json monitors = json::array();
  for (const auto& path : path_list(sys.glob("/sys/class/drm/card[0-9]*/card[0-9]*/edid"))) {
    std::string bytes;
    try {
      bytes = read_text(sys, path);
    } catch (const std::exception&) {
      continue;
    }
    if (!bytes.empty()) monitors.push_back(json{{"edid", edid_to_hex(bytes)}});
  }
  return monitors;
}

}  // namespace holdra
