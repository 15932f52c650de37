// The print server's printers.conf: printers and their records.

#include <cstdint>

#include "core/base/json_file.h"
#include "fuzz_support.h"
#include "linux/cups.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  try {
    for (const auto& printer : parse_printers_conf(fuzz::text_of(data, size))) dump_json(printer_record(printer));
  } catch (const HoldraError&) {
  }
  return 0;
}
