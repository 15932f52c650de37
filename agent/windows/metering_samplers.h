#pragma once
// The Windows sampling operations of background metering: the running
// programs (WMI processes with long paths and file versions), the processor,
// disk and memory load, and the updates from four sources (the Windows Update
// Agent's search and history, WMI's quick fixes, the registry's installed
// patches). Every one goes through routed calls, so they replay anywhere.

#include <utility>

#include <nlohmann/json.hpp>

#include "core/metering/metering_kinds.h"

namespace holdra {

using json = nlohmann::ordered_json;

class SystemCalls;

inline constexpr std::string_view UPDATES_MANUFACTURER = "Microsoft";

// {"cpu", "disk", "ram"}: each a guarded percentage, null on any failure.
json get_resource_utilization(SystemCalls& sys);

// (entries, source flags) of the four sources.
std::pair<json, json> get_updates(SystemCalls& sys);

// The merge, without the system: `search` and `history` as the Windows Update
// Agent queries give them (null when a query failed), `quick_fixes` the map
// from hot-fix id to {"InstalledOn", "Description"}, `patches` the registry's
// patch entries ({"values": {"DisplayName", "Installed"}}). An update known to
// several sources is listed once per source.
std::pair<json, json> merge_update_sources(const json& search, const json& history, const json& quick_fixes,
                                           const json& patches);

// Win32_QuickFixEngineering records as the map merge_update_sources takes.
json quick_fixes_by_id(const json& records);

// "%Y-%m-%d" of a "YYYYMMDD" text (a registry "Installed" value) or of a stamp
// "YYYYMMDD-HHMMSS"; "" for anything else.
std::string dashed_date(const json& value);

// The three samplers over `sys`.
MeteringSamplers windows_metering_samplers(SystemCalls& sys);

}  // namespace holdra
