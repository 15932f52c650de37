#pragma once

// The operations HostSystemCalls answers, by name. Each system's host file
// implements the file and network operations below in its own way and adds the
// operations only it has; the table of the rows every system shares, with their
// arguments unpacked as the facades give them, is made once (host_operations.cpp).

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/process.h"
#include "core/base/system_calls.h"

namespace holdra::host_operations {

using Handler = json (*)(std::string_view operation, const json& args, const json& kwargs);
using Table = std::unordered_map<std::string_view, Handler>;

json read_file(const std::string& path);
// read_user_file with the collectors' cap.
json read_user(const std::string& path);
json glob(const std::string& pattern);
json exists(const std::string& path);
json is_file(const std::string& path);
json is_dir(const std::string& path);
json stat(const std::string& path);
json read_link(const std::string& path);
json interface_addresses();

// A command's outcome as the routed call answers it: {"exit_code", "stdout", "stderr"}.
json command_json(const CommandResult& result);
// The "environment" named argument (an object of texts): variables set in the
// child alone. A malformed one throws HoldraError naming the operation.
std::vector<std::pair<std::string, std::string>> environment_argument(std::string_view operation, const json& kwargs);

// The operations of this system alone.
Table own_operations();

}  // namespace holdra::host_operations
