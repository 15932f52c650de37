// An AnyDesk system.conf, which any local administrator can write.

#include <cstdint>

#include "core/inventory/anydesk.h"
#include "core/base/json_file.h"
#include "fuzz_support.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  try {
    dump_json(parse_anydesk_system_conf(fuzz::text_of(data, size)));
  } catch (const HoldraError&) {
  }
  return 0;
}
