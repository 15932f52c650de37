// Windows device texts: the TPM command's output, and each of its lines as a
// Plug and Play instance identifier.

#include <cstdint>

#include "core/base/text_utils.h"
#include "fuzz_support.h"
#include "windows/hardware_collector.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view text = fuzz::text_of(data, size);
  const json tpm = parse_tpm_output(text);
  if (tpm.size() != 4) __builtin_trap();
  for (auto line : split_lines(text)) {
    try {
      const json record = VendorDeviceParser::parse(line);
      if (record.size() != 7) __builtin_trap();
    } catch (const HoldraError&) {
    }
  }
  return 0;
}
