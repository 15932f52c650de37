#include "linux/hw_tools.h"

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/system_calls.h"
#include "linux/tool_output.h"

namespace holdra {

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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

std::string_view strip(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

std::string strip(std::string&& text) { return std::string(strip(std::string_view(text))); }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_white(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace holdra
