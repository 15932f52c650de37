#include "linux/udev_batch.h"

#include <filesystem>

#include "linux/udev.h"

namespace holdra {

namespace {

// The device classes one udevadm run answers for.
constexpr const char* kBatchedClasses[] = {"/sys/class/net/", "/sys/block/"};

bool batched(std::string_view path) {
  for (std::string_view dir : kBatchedClasses)
    if (path.starts_with(dir) && path.find('/', dir.size()) == std::string_view::npos && path.size() > dir.size())
      return true;
  return false;
}

}  // namespace

std::map<std::string, std::string> split_udevadm_properties(std::string_view output,
                                                            const std::vector<std::string>& paths) {
  static constexpr std::string_view kDevpath = "DEVPATH=";
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t line = 0; line < output.size();) {
    std::size_t end = output.find('\n', line);
    end = end == std::string_view::npos ? output.size() : end + 1;
    if (output.substr(line).starts_with(kDevpath)) {
      if (line > start) parts.push_back(output.substr(start, line - start));
      start = line;
    } else if (line == 0) {
      return {};  // text before the first device
    }
    line = end;
  }
  if (start < output.size()) parts.push_back(output.substr(start));
  if (parts.size() != paths.size()) return {};
  std::map<std::string, std::string> split;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view devpath = parts[i].substr(kDevpath.size());
    devpath = devpath.substr(0, devpath.find('\n'));
    const std::string name = std::filesystem::path(paths[i]).filename().string();
    if (name.empty() || !devpath.ends_with("/" + name) || !split.emplace(paths[i], parts[i]).second) return {};
  }
  return split;
}

void UdevBatch::load(const json& kwargs) {
  loaded_ = true;
  std::vector<std::string> paths;
  std::vector<std::string> argv{"udevadm", "info", "--query=property"};
  try {
    for (std::string_view dir : kBatchedClasses) {
      const json found = inner_.call("path.glob", json::array({std::string(dir) + "*"}), json::object());
      for (const auto& path : found)
        if (path.is_string() && batched(path.get<std::string>())) paths.push_back(path.get<std::string>());
    }
    if (paths.empty()) return;
    for (const auto& path : paths) argv.push_back("--path=" + path);
    const json answer = inner_.call("command.run", json::array({argv}), kwargs);
    if (!answer.is_object() || answer.value("exit_code", -1) != 0 || answer.value("stderr", "") != "" ||
        !answer.contains("stdout") || !answer["stdout"].is_string())
      return;
    for (auto& [path, output] : split_udevadm_properties(answer["stdout"].get<std::string>(), paths))
      properties_.emplace(path, std::move(output));
  } catch (const std::exception&) {
    // Each device's call runs udevadm on its own, and fails on its own.
  }
}

json UdevBatch::call(std::string_view operation, const json& args, const json& kwargs) {
  if (operation == "command.run" && args.is_array() && args.size() == 1 && args.front().is_array()) {
    std::vector<std::string> argv;
    for (const auto& item : args.front())
      if (item.is_string()) argv.push_back(item.get<std::string>());
    if (argv.size() == args.front().size()) {
      const auto path = udevadm_property_path(argv);
      if (path && batched(*path)) {
        std::lock_guard lock(mutex_);
        if (!loaded_) load(kwargs);
        if (auto it = properties_.find(*path); it != properties_.end())
          return json{{"exit_code", 0}, {"stdout", it->second}, {"stderr", ""}};
      }
    }
  }
  return inner_.call(operation, args, kwargs);
}

}  // namespace holdra
