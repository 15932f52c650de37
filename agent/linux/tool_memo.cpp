#include "linux/tool_memo.h"

#include <algorithm>

#include "linux/dmidecode.h"

namespace holdra {

namespace {

std::string key_of(const std::vector<std::string>& argv) {
  std::string key = "argv";
  for (const auto& arg : argv) {
    key += '\0';
    key += arg;
  }
  return key;
}

}  // namespace

bool is_device_independent_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::string& tool = argv.front();
  if (tool == "lsusb") return argv.size() == 1;
  if (tool == "dmsetup") return argv == std::vector<std::string>{"dmsetup", "table"};
  if (tool == "df") return true;  // df lists every mounted file system whatever it is asked for here
  // The whole DMI table, from the tool on the search path or the agent's own copy.
  if (argv == std::vector<std::string>{"which", "dmidecode"}) return true;
  if (argv.size() == 1 && (tool == "dmidecode" || tool == bundled_dmidecode_path())) return true;
  // lsblk without a device argument lists the whole tree.
  if (tool == "lsblk")
    return std::none_of(argv.begin() + 1, argv.end(), [](const std::string& arg) { return arg.starts_with('/'); });
  return false;
}

bool is_device_independent_shell(const std::string& command_line) { return command_line.starts_with("df "); }

json ToolMemo::remembered(const std::string& key, const std::function<json()>& run) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = answers_.find(key); it != answers_.end()) {
      if (it->second.failure) std::rethrow_exception(it->second.failure);
      return it->second.value;
    }
  }
  Answer answer;
  try {
    answer.value = run();
  } catch (...) {
    answer.failure = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  const Answer& kept = answers_.emplace(key, std::move(answer)).first->second;
  if (kept.failure) std::rethrow_exception(kept.failure);
  return kept.value;
}

json ToolMemo::run_command(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout) {
  if (!is_device_independent_command(argv)) return inner_.run_command(argv, timeout);
  return remembered(key_of(argv), [&] { return inner_.run_command(argv, timeout); });
}

json ToolMemo::run_shell(const std::string& command_line, std::optional<std::chrono::milliseconds> timeout) {
  if (!is_device_independent_shell(command_line)) return inner_.run_shell(command_line, timeout);
  return remembered(std::string("shell") + '\0' + command_line, [&] { return inner_.run_shell(command_line, timeout); });
}

}  // namespace holdra
