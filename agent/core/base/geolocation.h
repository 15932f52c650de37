#pragma once
// The Windows geolocation probe: a PowerShell script shipped with the Windows
// installation prints one line "geolocation:<latitude>|<longitude>" when the
// location is known, anything else otherwise.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "core/base/process.h"

namespace holdra {

using json = nlohmann::ordered_json;

inline constexpr std::string_view GEOLOCATION_SCRIPT = "scripts/geolocation.ps1";
inline constexpr std::string_view GEOLOCATION_PREFIX = "geolocation:";

// {"latitude": text, "longitude": text} from the script's standard output, or
// {} when the output is anything else (including an empty coordinate).
json parse_geolocation_output(std::string_view output);

// `text` as a PowerShell single-quoted string: nothing inside is interpreted
// (no variables, sub-expressions or escapes); the quote characters PowerShell
// accepts as single quotes are doubled.
std::string powershell_single_quote(std::string_view text);

// The shell command line that runs the script under `app_path` with the call
// operator. Throws HoldraError for a path that cannot be carried inside the
// double-quoted command argument (a double quote, a line break or a NUL).
std::string geolocation_command_line(const std::filesystem::path& app_path);

// Runs the script through `runner`'s shell, inside the host value guard (map,
// default {}). Standard error is logged as a warning.
json get_geolocation(const std::filesystem::path& app_path, CommandRunner& runner);

}  // namespace holdra
