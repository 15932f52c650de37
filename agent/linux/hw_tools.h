#pragma once
// Small shared steps of the Linux hardware and storage readers: the output of
// a tool run through SystemCalls, a file as text, and the stripping and
// splitting of what tools print.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"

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

// White space removed from both ends (blanks, tabs, line ends, form feeds).
std::string_view strip(std::string_view text);
// The same for a temporary text (a file read, a command's output): the result
// owns its characters, so it never points into a text that is gone.
std::string strip(std::string&& text);
// Words separated by runs of white space.
std::vector<std::string_view> split_words(std::string_view text);
// Pieces between single occurrences of `separator` (empty pieces kept).
std::vector<std::string_view> split_at(std::string_view text, char separator);
// Lines cut at "\n", "\r\n" or "\r"; no empty last line for a final line break.
std::vector<std::string_view> split_lines(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace holdra
