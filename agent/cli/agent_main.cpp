#include "cli/agent_main.h"

#include <cstdio>
#include <fstream>
#include <iostream>

#include "cli/deployment_parts.h"
#include "cli/metering_parts.h"
#include "cli/inventory_commands.h"
#include "cli/options.h"
#include "cli/platform_parts.h"
#include "cli/windows_commands.h"
#include "core/base/archive.h"
#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/base/install_paths.h"
#include "core/base/logger.h"
#include "core/base/platform.h"
#include "core/base/server_utils.h"
#include "core/base/text_utils.h"
#include "core/base/version.h"
#include "core/keys/key_store.h"
#include "core/keys/key_text.h"
#include "core/base/system_calls.h"
#include "core/doctor/agent_doctor.h"
#include "core/server/holdraapi.h"
#include "core/server/trust_store.h"
#include "core/update/update.h"

#ifndef BINARY_VERSION
#define BINARY_VERSION ""
#endif
// "openssl VERSION,curl VERSION,libzip VERSION": the Debian source packages of
// the libraries linked into the agent (the build's BUNDLED manifest); empty
// where the build links the system's own.
#ifndef BUNDLED_LIBRARIES
#define BUNDLED_LIBRARIES ""
#endif

namespace holdra {

namespace {

constexpr std::string_view kBinaryVersion = BINARY_VERSION;
constexpr std::string_view kBundledLibraries = BUNDLED_LIBRARIES;

// "--secret-key -" reads the key from the first line of standard input, so
// that installers need not put it on a command line that every local user can
// read while the command runs.
std::string secret_key_argument(const std::string& argument, std::istream& in) {
  if (argument != "-") return argument;
  std::string line;
  std::getline(in, line);
  const std::string key(strip(std::string_view(line)));
  if (key.empty()) throw HoldraError("No secret key on standard input");
  return key;
}

std::string_view action_option(Action action) {
  switch (action) {
    case Action::print_version: return "--version";
    case Action::print_agent_id: return "--agent-id";
    case Action::print_config: return "--config";
    case Action::print_inventory: return "--json";
    case Action::send_inventory: return "--send";
    case Action::print_geolocation: return "--geolocation";
    case Action::record_probes: return "--remocker";
    case Action::print_windows_updates: return "--winupdates";
    case Action::troubleshooting_archive: return "--zip-log";
    case Action::agent_doctor: return "--doctor";
    case Action::deployment_on_demand: return "--run-deployment-on-demand";
    case Action::report_uninstall: return "--uninstall";
    case Action::store_secret_key: return "--secret-key";
    case Action::store_server_public_key: return "--server-public-key";
    case Action::validate_server: return "--validate-server";
    case Action::run_agent: return "(no option)";
  }
  return "";
}

// A client's environment: the installation directory, this platform's
// identification headers, and the local trust store installed before the
// client's first request when certificates are verified.
HoldraApiEnvironment client_environment(const AgentContext& ctx, bool verify_certificates) {
  HoldraApiEnvironment environment;
  environment.app_path = ctx.app_path;
  environment.identity = platform_identity_source();
  if (verify_certificates) {
    auto trust_store = std::make_shared<TrustStore>(pem_path(InstallPaths{ctx.app_path}));
    trust_store->set_local_certs();
    environment.sessions.trust_store = trust_store;
  }
  return environment;
}

// 0: an answer below 300; 1: an error status or a redirect (API calls do
// not follow redirects, so the server was not validated); 2: no answer at all.
int validate_server(const CommandLine& cmd, const AgentContext& ctx) {
  HoldraAPI api(*cmd.validate_server, cmd.proxy_discovery_enabled, cmd.proxy_pac_url, {}, cmd.verify_certs,
                false, false, client_environment(ctx, cmd.verify_certs));
  const std::optional<HttpResponse> response = api.get_validate_server();
  if (!response) return 2;
  return response->status < 300 ? 0 : 1;
}

// Builds the platform's doctor; none (the warning logged) for a platform without one.
std::unique_ptr<AgentDoctor> platform_doctor(SystemCalls& sys, const AgentContext& ctx, std::ostream* out) {
  auto doctor = make_platform_doctor(sys, doctor_environment(ctx, out));
  if (!doctor) get_logger(AGENT_LOG_NAME)->warning("Agent Doctor not supported on platform {}", sys.platform());
  return doctor;
}

// --zip-log: the doctor's record first (a failure there is logged: the
// archive is what the support engineer needs), then the archive.
std::filesystem::path troubleshooting_archive(const AgentContext& ctx) {
  HostSystemCalls sys;
  try {
    if (auto doctor = platform_doctor(sys, ctx, nullptr)) doctor->run_checks(true);
  } catch (const std::exception& e) {
    get_logger(AGENT_LOG_NAME)->log(LogLevel::ERROR, "The agent doctor's record could not be written", e);
  }
  const auto archive = create_zip_for_troubleshooting(ctx.app_path, 120, 1000, real_clock());
  add_platform_records_to_archive(sys, archive);
  return archive;
}

}  // namespace

DoctorEnvironment doctor_environment(const AgentContext& ctx, std::ostream* out) {
  DoctorEnvironment environment;
  environment.app_path = ctx.app_path;
  environment.version = ctx.version;
  environment.out = out;
  environment.make_api = [ctx](const std::string& base_url, bool must_find_next_proxy_apiserver,
                               const HoldraConfig& config) {
    return std::make_unique<HoldraAPI>(base_url, config.proxy_discovery_enabled(), config.proxy_pac_file_url(),
                                       std::vector<std::string>{}, config.verify_certificates(),
                                       must_find_next_proxy_apiserver, config.on_premise_agent(),
                                       client_environment(ctx, config.verify_certificates()));
  };
  return environment;
}

void start_logging(const std::filesystem::path& var_dir, Logger& log) {
  std::string failure;
  try {
    setup_logging(var_dir);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    log.error("Cannot write the log files ({}); logging to the console only", failure);
  log.info("Starting agent logging");
  if (!failure.empty()) return;
  try {
    start_thread_logging();
  } catch (const std::exception& e) {
    log.error("Cannot write the log file of this thread ({}); logging to the console only", e.what());
  }
}

namespace {

bool probe_server(const std::string& base_url, bool verify) { return validate_instance_with_head(base_url, verify); }

}  // namespace

HoldraConfig load_config(const AgentContext& ctx) { return HoldraConfig(ctx.app_path, ctx.version, probe_server); }

std::unique_ptr<HoldraConfig> load_config_if_any(const AgentContext& ctx) {
  try {
    return std::make_unique<HoldraConfig>(ctx.app_path, ctx.version, probe_server);
  } catch (const std::exception& e) {
    get_logger(AGENT_LOG_NAME)->info("No configuration: {}", e.what());
    return nullptr;
  }
}

std::unique_ptr<HoldraAPI> make_service_api(const HoldraConfig& config, const AgentContext& ctx) {
  return std::make_unique<HoldraAPI>(config.holdra_url(), config.proxy_discovery_enabled(),
                                     config.proxy_pac_file_url(), config.alternative_urls(),
                                     config.verify_certificates(), true, config.on_premise_agent(),
                                     client_environment(ctx, config.verify_certificates()));
}

void notify_launcher_failure(const AgentContext& ctx, const HoldraConfig& config, const std::string& message) {
  HoldraApiEnvironment environment;
  try {
    environment = client_environment(ctx, config.verify_certificates());
  } catch (const std::exception& e) {
    // The trust store may be what failed: the report goes out verified
    // against the system's certificates alone.
    get_logger(AGENT_LOG_NAME)->warning("Reporting without the local trust store: {}", e.what());
    environment = client_environment(ctx, false);
  }
  HoldraAPI api(config.holdra_url(), config.proxy_discovery_enabled(), config.proxy_pac_file_url(),
                config.alternative_urls(), config.verify_certificates(), true, config.on_premise_agent(),
                std::move(environment));
  api.notify_error(text_or_null(config.invid()), static_cast<int>(AgentNotifyLevel::CRITICAL), message);
}

std::string launcher_failure_message(const std::exception_ptr& error) {
  std::string text = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  return text + ": " + describe_exception(error);
}

ServiceRunAgentSteps::ServiceRunAgentSteps(AgentContext ctx, Clock& clock, Logger& log, Launch launch, Notify notify)
    : ctx_(std::move(ctx)), clock_(clock), log_(log), launch_(std::move(launch)), notify_(std::move(notify)) {}

void ServiceRunAgentSteps::check_previous_update() { is_update_failed(ctx_.app_path, ctx_.version); }

void ServiceRunAgentSteps::delete_old_installers() { holdra::delete_old_installers(ctx_.app_path); }

void ServiceRunAgentSteps::run_agent() {
  HoldraConfig config = load_config(ctx_);
  config.set_log_level();
  // The level follows the server's changes for as long as the agent runs.
  const auto level_follows = config.subscribe([&config](std::string_view key) {
    if (key == "log_level") config.set_log_level();
  });
  log_.info("Starting agent...");
  log_.info("Version: {}", ctx_.version);
  log_.info("Platform: {}", current_platform());
  log_.info("Config: {}", config.to_string());
  try {
    launch_(config);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    log_.log(LogLevel::ERROR, "Failed to run the agent.", error);
    // Best effort: a report that cannot be sent must not shorten the pause.
    if (notify_) {
      try {
        notify_(config, launcher_failure_message(error));
      } catch (...) {
        log_.log(LogLevel::ERROR, "Could not report the failure to the server", std::current_exception());
      }
    }
    clock_.sleep_for(LAUNCHER_FAILURE_PAUSE);
  }
}

void run_agent_path(RunAgentSteps& steps, Clock& clock, Logger& log) {
  const auto started = clock.monotonic();
  try {
    steps.check_previous_update();
    steps.delete_old_installers();
    steps.run_agent();
  } catch (...) {
    log.log(LogLevel::CRITICAL, "Error starting agent", std::current_exception());
    if (clock.monotonic() - started < MIN_ALIVE_BEFORE_RESTART) {
      log.info("Agent has been alive for less than 2 minutes, so it will stop for 2 minutes and then restart");
      clock.sleep_for(START_FAILURE_PAUSE);
    }
  }
}

int dispatch(const std::vector<std::string>& args, const AgentContext& ctx, std::ostream& out, std::ostream& err) {
  CommandLine cmd;
  try {
    cmd = parse_command_line(args);
  } catch (const UsageError& e) {
    err << usage_text() << "agent: error: " << e.what() << "\n";
    return 2;
  }
  if (cmd.help) {
    out << help_text();
    return 0;
  }

  const Action action = choose_action(cmd);
  try {
    switch (action) {
      case Action::print_version:
        out << "BINARY VERSION: " << (kBinaryVersion.empty() ? std::string_view("dev") : kBinaryVersion) << "\n"
            << "Version: " << ctx.version << "\n";
        if (!kBundledLibraries.empty()) {
          for (std::string_view library : split_at(kBundledLibraries, ',')) out << "BUNDLED: " << library << "\n";
        }
        return 0;
      case Action::print_agent_id: {
        HoldraConfig config = load_config(ctx);
        config.set_log_level();
        out << "AGENT ID: " << config.invid().value_or("None") << "\n";
        return 0;
      }
      case Action::print_config: {
        HoldraConfig config = load_config(ctx);
        config.set_log_level();
        out << config.to_string() << "\n";
        return 0;
      }
      case Action::print_inventory: {
        HostSystemCalls sys;
        print_inventory(*cmd.json, ctx, sys, out);
        return 0;
      }
      case Action::record_probes: {
        HostSystemCalls sys;
        record_probes(*cmd.remocker, ctx, sys, out);
        return 0;
      }
      case Action::store_secret_key:
        // The installer's key: default file password, so it stays readable
        // once the agent has an identifier.
        KeyStore(ctx.app_path, real_clock()).set_secret_key(secret_key_argument(*cmd.secret_key, std::cin), false,
                                                            false);
        return 0;
      case Action::store_server_public_key: {
        // The PEM travels on one line with its line feeds written as "\n".
        const std::string pem = unescape_string_escapes(*cmd.server_public_key);
        KeyStore(ctx.app_path, real_clock()).set_server_public_key(pem, false, false);
        return 0;
      }
      case Action::send_inventory: {
        HostSystemCalls sys;
        if (!send_inventory_once(ctx, sys)) throw HoldraError("The inventory was not sent (see the log)");
        return 0;
      }
      case Action::report_uninstall: {
        HoldraConfig config = load_config(ctx);
        config.set_log_level();
        const auto invid = config.invid();
        make_service_api(config, ctx)->report_agent_uninstall(text_or_null(invid));
        return 0;
      }
      case Action::print_geolocation:
        print_platform_geolocation(ctx, out);
        return 0;
      case Action::print_windows_updates:
        print_windows_updates(
            current_platform(),
            [&ctx] { return stored_windows_updates(ctx.app_path, real_clock(), metering_service_running()); }, out);
        return 0;
      case Action::validate_server:
        return validate_server(cmd, ctx);
      case Action::agent_doctor: {
        // Standard output carries the doctor's lines alone.
        DisableConsoleLogging muted;
        HostSystemCalls sys;
        if (auto doctor = platform_doctor(sys, ctx, &out)) doctor->run_checks(false);
        return 0;
      }
      case Action::troubleshooting_archive:
        out << "Zip file saved in " << troubleshooting_archive(ctx).string() << "\n";
        return 0;
      case Action::deployment_on_demand:
        run_deployment_on_demand(ctx);
        return 0;
      case Action::run_agent: {
        auto& log = *get_logger(AGENT_LOG_NAME);
        ServiceRunAgentSteps steps(
            ctx, real_clock(), log, [&ctx](HoldraConfig& config) { launch_platform_agent(ctx, config); },
            [&ctx](const HoldraConfig& config, const std::string& message) {
              notify_launcher_failure(ctx, config, message);
            });
        run_service_process([&] { run_agent_path(steps, real_clock(), log); });
        return 0;
      }
      default:
        throw UsageError(fmt::format("{} is not available in this build", action_option(action)));
    }
  } catch (const std::exception& e) {
    err << "agent: " << e.what() << "\n";
    return 1;
  } catch (...) {
    err << "agent: unknown error\n";
    return 1;
  }
}

int agent_main(std::optional<std::vector<std::string>> args) {
  // Nothing may leave the entry: an error that escapes main aborts the process,
  // and a service manager then restarts it at once, skipping every pause.
  try {
    return agent_entry(args ? std::move(*args) : own_arguments());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "agent: unknown error\n");
  }
  return 1;
}

int agent_entry(std::vector<std::string> arguments) {
  bool one_shot = true;  // help and usage errors count as one-shot output
  try {
    auto cmd = parse_command_line(arguments);
    one_shot = cmd.help || choose_action(cmd) != Action::run_agent;
  } catch (const UsageError&) {
  }
  if (one_shot) set_console_stream(stderr);

  set_thread_name("MainThread");
  AgentContext ctx;
  ctx.app_path = executable_directory();
  auto log = get_logger(AGENT_LOG_NAME);
  ctx.version = get_version(ctx.app_path, *log);
  probe_md5();
  start_logging(InstallPaths{ctx.app_path}.var(), *log);

  return dispatch(arguments, ctx, std::cout, std::cerr);
}

}  // namespace holdra
