#pragma once
// One document runs some tools whose output does not depend on what is being
// examined (a device listing, the firmware table, a data type of the system
// profiler) many times. ToolMemo runs each of them once per document and hands
// every later caller the same answer (or the same failure); everything else
// passes straight through. Which tools those are is the platform's rule.
//
// A pipeline ("command.pipeline") whose first program is such a tool runs that
// program once through the memo and the rest of the pipeline with its output
// as input, so the filters still run as programs for every caller. Below a
// recorder, the pipeline is still recorded as one call; above a replay, the
// memo is not used (a recording answers whole pipelines).

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/system_calls.h"

namespace holdra {

class ToolMemo : public SystemCalls {
 public:
  // Whether an argument vector, or a shell line, names a listing to run once.
  using CommandRule = std::function<bool(const std::vector<std::string>& argv)>;
  using ShellRule = std::function<bool(const std::string& command_line)>;

  ToolMemo(SystemCalls& inner, CommandRule commands, ShellRule shell_lines = nullptr)
      : inner_(inner), commands_(std::move(commands)), shell_lines_(std::move(shell_lines)) {}

  std::string platform() const override { return inner_.platform(); }
  json call(std::string_view operation, const json& args, const json& kwargs) override;

 private:
  struct Answer {
    json value;
    std::exception_ptr failure;
  };

  bool remembered(std::string_view operation, const json& args) const;
  json remembered_answer(std::string_view operation, const json& args, const json& kwargs);
  json pipeline(const json& args, const json& kwargs);

  SystemCalls& inner_;
  CommandRule commands_;
  ShellRule shell_lines_;
  std::mutex mutex_;
  std::map<std::string, Answer, std::less<>> answers_;
};

}  // namespace holdra
