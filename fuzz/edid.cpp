// A connector's EDID file, as the monitor inventory reads it.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "linux/edid.h"
#include "linux_support.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  fuzz::ScriptedLinux system;
  system.file_path = "/sys/class/drm/card0/card0-DP-1/edid";
  system.glob = json::array({system.file_path});
  system.file_content = std::string(fuzz::text_of(data, size));
  const json monitors = read_monitors(system);
  fuzz::expect(monitors.size() == (size == 0 ? 0u : 1u), "one monitor for a non-empty EDID file");
  if (size != 0) fuzz::expect(monitors[0]["edid"].get_ref<const std::string&>().size() == 2 * size, "two digits a byte");
  return 0;
}
