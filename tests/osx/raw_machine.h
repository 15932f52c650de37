#pragma once
// A Mac made of raw tool outputs, for recording the macOS collectors on this
// host. A machine folder (tests/data/darwin/<case>/raw/) holds:
//   commands.json  [{"argv": [...], "file": "name"} | {"argv", "stdout"} , ...]
//                  (a shell line as ["/bin/sh", "-c", line]):
//                  what each program prints (from the file of that name in the
//                  folder, or inline), with "exit_code" (0 unless given) and
//                  "stderr"; {"argv", "missing": true} for a program that
//                  cannot be started
//   calls.json     [{"call": "host.memory", "args": [], "result": ...} or "error": text]:
//                  the answers of the operations that are not programs
//   files/         the computer's files, read and tested under their own paths
// A pipeline takes its first program's output from the folder and runs the
// rest of its programs for real on this host (awk as original-awk, the awk of
// the BSD lineage; grep, sed and the others as they are), so that the filter
// programs are checked against the tools' real output.
// A program or call the folder does not answer fails and is listed in
// unanswered(), which the tests require empty.

#include <glob.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/host_files.h"
#include "core/base/process.h"
#include "core/base/system_calls.h"

namespace holdra::testing {

class RawMachine : public SystemCalls {
 public:
  explicit RawMachine(std::filesystem::path folder) : folder_(std::move(folder)) {
    commands_ = json::parse(read_whole_file(folder_ / "commands.json"));
    if (std::filesystem::exists(folder_ / "calls.json")) calls_ = json::parse(read_whole_file(folder_ / "calls.json"));
  }

  std::string platform() const override { return "darwin"; }

  json call(std::string_view operation, const json& args, const json& kwargs) override {
    if (operation == "command.run") return first_program(args.at(0));
    if (operation == "command.shell") return first_program(json::array({"/bin/sh", "-c", args.at(0)}));
    if (operation == "command.pipeline") return pipeline(args.at(0), kwargs);
    if (operation.starts_with("file.") || operation == "path.glob") {
      if (operation != "file.stat") return file_operation(operation, args.at(0).get<std::string>());
    }
    for (const auto& entry : calls_) {
      if (entry.value("call", "") != operation || entry.value("args", json::array()) != args) continue;
      if (entry.contains("error")) throw HoldraError(entry["error"].get<std::string>());
      return entry["result"];
    }
    return unanswered_call(std::string(operation) + " " + args.dump());
  }

  std::vector<std::string> unanswered() const {
    std::lock_guard lock(mutex_);
    return unanswered_;
  }

 private:
  json unanswered_call(const std::string& what) {
    {
      std::lock_guard lock(mutex_);
      unanswered_.push_back(what);
    }
    throw HoldraError("The raw machine does not answer " + what);
  }

  json first_program(const json& argv) {
    for (const auto& entry : commands_) {
      if (entry["argv"] != argv) continue;
      if (entry.value("missing", false))
        throw HoldraError(fmt::format("Cannot start {}: No such file or directory", argv[0].get<std::string>()));
      const std::string out = entry.contains("file") ? read_whole_file(folder_ / entry["file"].get<std::string>())
                                                     : entry.value("stdout", "");
      return json{{"exit_code", entry.value("exit_code", 0)}, {"stdout", out}, {"stderr", entry.value("stderr", "")}};
    }
    return unanswered_call(argv.dump());
  }

  json pipeline(const json& stages, const json& kwargs) {
    std::vector<std::vector<std::string>> rest;
    std::optional<std::string> input;
    json first;
    std::size_t from = 0;
    if (kwargs.contains("input")) {
      input = kwargs["input"].get<std::string>();
    } else {
      first = first_program(stages.at(0));
      input = first["stdout"].get<std::string>();
      from = 1;
    }
    for (std::size_t i = from; i < stages.size(); ++i) {
      auto argv = stages[i].get<std::vector<std::string>>();
      if (argv.at(0) == "awk") argv[0] = "original-awk";
      rest.push_back(std::move(argv));
    }
    if (rest.empty()) return first;
    CommandOptions options;
    if (kwargs.contains("environment"))
      for (const auto& [name, value] : kwargs["environment"].items()) options.environment.emplace_back(name, value);
    const CommandResult result = execute_pipeline(rest, options, input);
    return json{{"exit_code", result.exit_code}, {"stdout", result.out}, {"stderr", result.err}};
  }

  json file_operation(std::string_view operation, const std::string& path) {
    const std::filesystem::path local = folder_ / "files" / std::filesystem::path(path).relative_path();
    std::error_code ec;
    if (operation == "file.exists") return std::filesystem::exists(local, ec);
    if (operation == "file.is_file") return std::filesystem::is_regular_file(local, ec);
    if (operation == "file.is_dir") return std::filesystem::is_directory(local, ec);
    if (operation == "file.read") {
      if (!std::filesystem::is_regular_file(local, ec)) throw FileError("Cannot open " + path + ": No such file");
      return read_whole_file(local);
    }
    if (operation == "file.read_user") return read_user_file(local, USER_FILE_LIMIT);
    if (operation == "path.glob") {
      const std::string root = (folder_ / "files").string();
      glob_t found{};
      json paths = json::array();
      if (::glob((root + path).c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.push_back(std::string(found.gl_pathv[i]).substr(root.size()));
      }
      globfree(&found);
      return paths;
    }
    return unanswered_call(std::string(operation) + " " + path);
  }

  std::filesystem::path folder_;
  json commands_;
  json calls_ = json::array();
  mutable std::mutex mutex_;
  std::vector<std::string> unanswered_;
};

}  // namespace holdra::testing
