#pragma once
// Starting child processes. Commands are given as an argument vector and never
// go through a shell; execute_shell exists only for the few fixed pipelines the
// agent runs. Children get the agent's environment with LANG set so that their
// output is in English ("en_US.utf8" on Linux, "en_US.UTF-8" on macOS).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace holdra {

struct CommandResult {
  int exit_code = -1;  // the exit status; -1 when killed by a signal or the time limit
  std::string out;     // captured standard output (bytes)
  std::string err;     // captured standard error (bytes)
  bool timed_out = false;
  int term_signal = 0;  // the signal that ended the process; 0 when it exited or hit the time limit
  bool abandoned = false;  // the wait was given up (CommandOptions::give_up): the process goes on
};

// How one command runs besides its arguments.
struct CommandOptions {
  std::optional<std::chrono::milliseconds> timeout;
  // Set in the child's environment, replacing inherited values of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // Asked every 50 ms while the command runs: when it answers true the
  // wait ends at once and the command is left running (an installer that
  // stops the agent's own service must outlive it). Windows hosts only.
  std::function<bool()> give_up;
};

// Throws HoldraError when the program cannot be started (not found, no permission).
CommandResult execute_command(const std::vector<std::string>& args,
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);
CommandResult execute_command(const std::vector<std::string>& args, const CommandOptions& options);
// Runs programs as a pipeline, without a shell: each stage's standard output
// feeds the next stage's standard input, `input` (when given) the first's.
// The result is the last stage's exit status and output; the standard error
// of every stage is gathered. A time limit ends every stage. Throws
// HoldraError when a stage cannot be started (the stages already started are
// ended). POSIX hosts only.
CommandResult execute_pipeline(const std::vector<std::vector<std::string>>& stages, const CommandOptions& options,
                               const std::optional<std::string>& input = std::nullopt);
// Runs one fixed command line through /bin/sh -c.
CommandResult execute_shell(const std::string& command_line,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);
// Standard output of execute_command.
std::string execute_and_get_output(const std::vector<std::string>& args);

// The seam through which code that runs commands can be given recorded answers.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const std::vector<std::string>& args) = 0;
  virtual CommandResult run_shell(const std::string& command_line) = 0;
  // With a time limit and environment variables. Runners that answer from
  // records may ignore the options; the host runner honours them.
  virtual CommandResult run_with(const std::vector<std::string>& args, const CommandOptions& options) {
    return run(args);
  }
};

// Runs commands for real.
CommandRunner& host_command_runner();

}  // namespace holdra
