#pragma once
// What the Linux collectors make of the answers of SystemCalls.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"

namespace holdra {

using json = nlohmann::ordered_json;


// Every tool the collectors run is stopped after this long, so that one that
// hangs (a locked package database, a name lookup that never answers) costs
// its probe's value rather than the whole inventory.
inline constexpr std::chrono::milliseconds TOOL_TIME_LIMIT{std::chrono::seconds(60)};
// Listing a large package database takes longer.
inline constexpr std::chrono::milliseconds PACKAGE_LISTING_TIME_LIMIT{std::chrono::minutes(5)};
// A database rebuild is written beside the old database and put in its place
// only when complete, so stopping one leaves the old database as it was; the
// limit is generous because a rebuild of a large database is slow.
inline constexpr std::chrono::milliseconds PACKAGE_DATABASE_REBUILD_TIME_LIMIT{std::chrono::minutes(30)};

// The standard output of a command answer {"exit_code", "stdout", "stderr"}.
// Throws HoldraError when `answer` is not one (an unrecorded call in replay).
std::string command_stdout(const json& answer);
std::string command_stderr(const json& answer);
// Whether the command ran to its end (it was not killed by a signal or the time limit).
bool command_finished(const json& answer);

// The whole text of a file. Throws FileError when it cannot be read.
std::string read_text_file(LinuxCalls sys, std::string_view path);
// The same for a file an unprivileged user may have made (CommonCalls::read_user_file).
std::string read_user_text_file(LinuxCalls sys, std::string_view path);

}  // namespace holdra
