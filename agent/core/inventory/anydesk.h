#pragma once
// AnyDesk installations of the computer, read from their system.conf files:
// one record {"id": client identifier, "license": licence name} per complete file.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"

namespace holdra {

using json = nlohmann::ordered_json;

class ValueGuard;

// {"id", "license"} of one system.conf text, or null when the file lacks either
// (a zero identifier or an empty licence counts as missing). Throws HoldraError
// when the identifier is not a whole number.
json parse_anydesk_system_conf(std::string_view text);

// Records found through the patterns in order; each pattern runs under the
// value guard (a failure empties that pattern's list only). Never fails.
json get_anydesk_for_linux(CommonCalls sys, const ValueGuard& guard);
json get_anydesk_for_osx(CommonCalls sys, const ValueGuard& guard);
// `program_data` is the ProgramData directory (see program_data_directory()).
json get_anydesk_for_windows(CommonCalls sys, const ValueGuard& guard, const std::string& program_data);

// "PROGRAMDATA", else "programdata", else "C:\ProgramData".
std::string program_data_directory();

}  // namespace holdra
