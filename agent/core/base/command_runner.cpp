// What every host shares around its process runner (core/host/<system>/process.cpp).
#include "core/base/process.h"

namespace holdra {

CommandResult execute_command(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> timeout) {
  return execute_command(args, CommandOptions{timeout, {}});
}

std::string execute_and_get_output(const std::vector<std::string>& args) { return execute_command(args).out; }

namespace {

class HostCommandRunner final : public CommandRunner {
 public:
  CommandResult run(const std::vector<std::string>& args) override { return execute_command(args); }
  CommandResult run_shell(const std::string& command_line) override { return execute_shell(command_line); }
  CommandResult run_with(const std::vector<std::string>& args, const CommandOptions& options) override {
    return execute_command(args, options);
  }
};

}  // namespace

CommandRunner& host_command_runner() {
  static HostCommandRunner runner;
  return runner;
}

}  // namespace holdra
