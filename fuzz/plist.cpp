// A property list (XML or binary) as the macOS collectors read it, and the
// same bytes as the text outputs of the macOS tools they parse.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "osx/hardware_collector.h"
#include "osx/osx_tools.h"
#include "osx/status_collector.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view text = fuzz::text_of(data, size);
  try {
    const json value = parse_plist(text);
    // Whatever it holds, the readers of its parts only say no.
    try {
      disks_of(value);
    } catch (const PlistError&) {
    }
    try {
      volumes_by_device(value);
    } catch (const PlistError&) {
    }
    volume_encryption(value);
    (void)value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const PlistError&) {
  }
  try {
    vm_stat_available_mb(text);
  } catch (const HoldraError&) {
  }
  fuzz::expect(vm_stat_page_size(text) > 0, "a positive page size");
  boot_volume_free_mb(text);
  interface_kinds(text);
  key_value_lines(text);
  return 0;
}
