// dmidecode's output: the table parser, then what the hardware collector reads
// from the table (fields, numbers, memory banks, serials, firmware date).

#include <cstdint>

#include "core/base/value_guard.h"
#include "fuzz_support.h"
#include "linux/dmidecode.h"
#include "linux/hardware_collector.h"
#include "linux_support.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  fuzz::ScriptedLinux system;
  json table;
  try {
    table = parse_dmidecode(fuzz::text_of(data, size));
  } catch (const HoldraError&) {
    return 0;
  }
  for (const auto& [section, records] : table.items()) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      for (const auto& [name, value] : records[i].items()) {
        try {
          const json field = get_dmi_field(system, section, name, i, table);
          parse_int(field);
          parse_int(field, 1);
        } catch (const HoldraError&) {
        }
      }
    }
  }
  ValueGuard guard(*get_logger("fuzz"), false);
  ram_banks(system, table, guard);
  for (auto* read : {get_motherboard_serial, get_motherboard_chassis_serial, get_motherboard_manufacturer,
                     get_motherboard_model}) {
    read(system, table);
  }
  get_hardware_serial(system, table);
  try {
    const json date = get_dmi_field(system, "BIOS Information", "Release Date", 0, table);
    if (date.is_string()) parse_bios_date(date.get<std::string>());
    chassis_format(get_dmi_field(system, "Chassis Information", "Type", 0, table));
    virtual_vendor(get_dmi_field(system, "System Information", "Product Name", 0, table),
                   get_dmi_field(system, "System Information", "Manufacturer", 0, table));
  } catch (const HoldraError&) {
  }
  return 0;
}
