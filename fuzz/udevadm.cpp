// `udevadm info --query=property`: the KEY=value map of a device.

#include <cstdint>

#include "core/base/json_file.h"
#include "fuzz_support.h"
#include "linux/udev.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  try {
    dump_json(parse_udevadm_properties(fuzz::text_of(data, size)));
  } catch (const HoldraError&) {
  }
  return 0;
}
