#include "linux/hw_tools.h"

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/system_calls.h"
#include "linux/tool_output.h"

namespace holdra {

namespace {

std::string output_of(const json& answer, std::string_view what) {
  if (!answer.is_object() || !answer.contains("stdout") || !answer["stdout"].is_string())
    throw HoldraError(fmt::format("No output from {}", what));
  // What a tool printed before it was stopped is a part of a listing: reading
  // it as the whole would report a partial table as the computer's.
  if (!command_finished(answer)) throw HoldraError(fmt::format("{} did not finish", what));
  return answer["stdout"].get<std::string>();
}

}  // namespace

Logger& hardware_log() {
  static const auto log = get_logger("tavrin-ostrel-agent");
  return *log;
}

std::string command_stdout(LinuxCalls sys, const std::vector<std::string>& argv) {
  return output_of(sys.run_command(argv, TOOL_TIME_LIMIT), argv.empty() ? std::string("a command") : argv.front());
}

std::string shell_stdout(LinuxCalls sys, const std::string& command_line) {
  return output_of(sys.run_shell(command_line, TOOL_TIME_LIMIT), command_line);
}

std::string read_text(LinuxCalls sys, const std::string& path) {
  json content = sys.read_file(path);
  if (!content.is_string()) throw FileError(fmt::format("Cannot read {}", path));
  return content.get<std::string>();
}

std::vector<std::string> path_list(const json& answer) {
  std::vector<std::string> paths;
  if (!answer.is_array()) return paths;
  for (const auto& item : answer)
    if (item.is_string()) paths.push_back(item.get<std::string>());
  return paths;
}


}  // namespace holdra
