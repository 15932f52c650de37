#pragma once
// Process entry: start-up steps, then the one action chosen by the command line.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace holdra {

class Clock;
class Logger;

struct AgentContext {
  std::filesystem::path app_path;
  std::string version;  // read once at start-up: the running version
};

class HoldraConfig;

// What the service run (no option) calls, in order. Later parts of the agent
// plug the real steps in; tests plug fakes.
class RunAgentSteps {
 public:
  virtual ~RunAgentSteps() = default;
  virtual void check_previous_update() = 0;  // the last self-update's marker
  virtual void delete_old_installers() = 0;
  // Loads the configuration and runs the platform launcher until it stops; a
  // launcher failure is handled (logged, notified, paused) inside.
  virtual void run_agent() = 0;
};

inline constexpr std::chrono::seconds LAUNCHER_FAILURE_PAUSE{300};

// The steps of the service process: the configuration is loaded (a missing one
// is a start-up error) and its log level applied, the level then following the
// configuration's log_level, and `launch` runs the platform launcher until it
// stops.
// A launcher failure is logged and followed by a 300-second pause, so that a
// service manager that restarts at once does not loop quickly.
class ServiceRunAgentSteps : public RunAgentSteps {
 public:
  using Launch = std::function<void(HoldraConfig&)>;
  // Sends the failure report (level CRITICAL) with its message.
  using Notify = std::function<void(const HoldraConfig&, const std::string& message)>;
  // A launcher failure is logged, reported with `notify` (best effort: a report
  // that fails is logged), then paused for.
  ServiceRunAgentSteps(AgentContext ctx, Clock& clock, Logger& log, Launch launch, Notify notify = nullptr);
  // Logs whether the last self-update reached its version; removes its marker.
  void check_previous_update() override;
  // Keeps only the newest downloaded installer in var.
  void delete_old_installers() override;
  void run_agent() override;

 private:
  AgentContext ctx_;
  Clock& clock_;
  Logger& log_;
  Launch launch_;
  Notify notify_;
};

// The text of a launcher failure report: the error's text, ": " and its
// description (type, text and nested causes).
std::string launcher_failure_message(const std::exception_ptr& error);

// Reports a launcher failure to the server at level CRITICAL with the stored
// identifier, through a client of its own built from the configuration (the
// launcher's may be what failed). When the local trust store cannot be
// installed, the client verifies against the system's certificates. Throws
// when the report cannot be sent.
void notify_launcher_failure(const AgentContext& ctx, const HoldraConfig& config, const std::string& message);

// The service run. Failures are logged and followed by a 120-second pause when
// the agent has been alive for less than two minutes; it never throws.
inline constexpr std::chrono::seconds MIN_ALIVE_BEFORE_RESTART{120};
inline constexpr std::chrono::seconds START_FAILURE_PAUSE{120};
void run_agent_path(RunAgentSteps& steps, Clock& clock, Logger& log);


// Sets up logging under `var_dir` and attaches the calling thread's file. When
// the directory or the file cannot be written, one error line says so and
// logging goes on on the console alone: the agent still runs.
void start_logging(const std::filesystem::path& var_dir, Logger& log);

// The process's configuration, wired to the server probe it needs. The
// caller applies its log level (set_log_level) once it has it.
HoldraConfig load_config(const AgentContext& ctx);
// The same, or null when the installation has no configuration that reads.
std::unique_ptr<HoldraConfig> load_config_if_any(const AgentContext& ctx);

class HoldraAPI;
// The server client of the service, from the configuration: main and
// alternative URLs, proxy settings, certificate verification, on-premise flag.
std::unique_ptr<HoldraAPI> make_service_api(const HoldraConfig& config, const AgentContext& ctx);

struct DoctorEnvironment;
// What the agent doctor of this process is built with: the installation, and
// server clients made as the process's own (trust store, identity headers).
// Console output goes to `out` (none: standard output).
DoctorEnvironment doctor_environment(const AgentContext& ctx, std::ostream* out = nullptr);

// Dispatches one parsed command line; returns the process exit status.
// Output goes to `out`, error messages to `err`.
int dispatch(const std::vector<std::string>& args, const AgentContext& ctx, std::ostream& out, std::ostream& err);

// The whole entry: start-up steps, then dispatch. When `args` is absent the
// process's own arguments are used.
int agent_main(std::optional<std::vector<std::string>> args = std::nullopt);
// The same with the arguments given; what it throws is the caller's to catch.
int agent_entry(std::vector<std::string> arguments);

}  // namespace holdra
