#pragma once
// Small shared steps of the Linux hardware and storage readers: the output of
// a tool run through SystemCalls, a file as text, and the stripping and
// splitting of what tools print.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"
#include "core/base/text_utils.h"

namespace holdra {

using json = nlohmann::ordered_json;

class Logger;

// The logger of the Linux hardware and storage readers.
Logger& hardware_log();

// The standard output of a command (whatever its exit status), run with the
// time limit of every collector's tool (TOOL_TIME_LIMIT). Throws HoldraError
// when the program cannot be started, was stopped (by the time limit or a
// signal), or the answer is not a command's (a call missing from a replay
// answers null).
std::string command_stdout(LinuxCalls sys, const std::vector<std::string>& argv);
// The same for a fixed command line run through the shell.
std::string shell_stdout(LinuxCalls sys, const std::string& command_line);
// The whole content of a file as text. Throws HoldraError when it cannot be read.
std::string read_text(LinuxCalls sys, const std::string& path);
// A string-list answer (glob); [] when the answer is not a list.
std::vector<std::string> path_list(const json& answer);


}  // namespace holdra
