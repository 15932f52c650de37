#pragma once
// The firmware's SMBIOS/DMI table as the dmidecode tool prints it.
//
// The table maps a section title ("System Information", "Memory Device", ...)
// to the list of its records in printed order; a record maps a field name to
// its text, or to a list of texts for a field whose values follow on deeper
// indented lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"

namespace holdra {

using json = nlohmann::ordered_json;


// The table in dmidecode's output. Throws HoldraError when a line is not UTF-8.
json parse_dmidecode(std::string_view output);

// The agent's own copy of the tool: bin/dmidecode_32 beside the executable
// (never looked up from the working directory, which the agent does not choose).
std::string bundled_dmidecode_path();

// A fresh table: "dmidecode" when `which dmidecode` finds it, else the agent's
// own copy. Throws when neither can be started; a tool that prints no
// structure (no rights to the firmware table) gives an empty table.
json read_dmidecode_data(LinuxCalls sys);

// Field `name` of the `index`-th record of `section`, or null when the record
// lacks it. Without a table (or with an empty one) a fresh table is read first.
// Throws HoldraError when the section or the index is missing.
json get_dmi_field(LinuxCalls sys, std::string_view section, std::string_view name, std::size_t index = 0,
                   const json& dmi_data = json());

// The integer written as the `index`-th blank-separated word of a text
// ("2400 MT/s" -> 2400), or 0 when there is none ("Unknown", null, ...).
std::int64_t parse_int(const json& value, std::size_t index = 0);

}  // namespace holdra
