// The command line's Windows parts: the Windows service and its stop control.
#include "cli/platform_parts.h"

#include <windows.h>
#include <shellapi.h>

#include <iostream>

#include <fmt/format.h>

#include "cli/agent_main.h"
#include "cli/deployment_parts.h"
#include "cli/self_update.h"
#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/platform.h"
#include "core/base/process.h"
#include "core/base/system_calls.h"
#include "core/host/win32/stop_signals.h"
#include "core/host/win32/wide_text.h"
#include "core/server/holdraapi.h"
#include "core/update/update.h"
#include "windows/win32/service_host.h"
#include "windows/windows_agent.h"
#include "windows/windows_doctor.h"
#include "windows/windows_identity.h"
#include "windows/windows_recording.h"

namespace holdra {

namespace {

void require_collectors(const std::string& platform) {
  if (platform == WINDOWS_PLATFORM || platform == LINUX_PLATFORM || platform == OSX_PLATFORM)
    throw UsageError(fmt::format("the {} inventory is not available in this build", platform));
  throw HoldraError("Invalid platform: " + platform);
}

}  // namespace

// From the wide command line: the narrow arguments main() gets are in the
// system's code page and lose what it cannot spell.
std::vector<std::string> own_arguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

std::shared_ptr<IdentitySource> platform_identity_source() {
  return make_host_firmware_identity_source(look_up_windows_firmware);
}

std::unique_ptr<Inventory> make_platform_inventory(SystemCalls& sys, InventorySettings settings) {
  if (sys.platform() == WINDOWS_PLATFORM) return std::make_unique<WindowsInventory>(sys, std::move(settings));
  require_collectors(sys.platform());
  return nullptr;
}

void record_platform_inventory(SystemCalls& sys, const std::string& pattern, const std::filesystem::path& out_file,
                               InventorySettings settings) {
  if (sys.platform() != WINDOWS_PLATFORM) require_collectors(sys.platform());
  record_windows_inventory(sys, pattern, out_file, std::move(settings));
}

std::unique_ptr<AgentDoctor> make_platform_doctor(SystemCalls& sys, DoctorEnvironment environment) {
  if (sys.platform() != WINDOWS_PLATFORM) return nullptr;
  return std::make_unique<WindowsDoctor>(sys, std::move(environment));
}

void launch_platform_agent(const AgentContext& ctx, HoldraConfig& config) {
  auto api = make_service_api(config, ctx);
  WindowsInstallerHost installer_host = host_windows_installer();
  installer_host.stop_requested = &WindowsStopSignals::stop_requested;
  const auto update = make_update(WINDOWS_PLATFORM, *api, ctx.app_path, real_clock(), host_command_runner(),
                                  std::move(installer_host));
  SelfUpdate updater(*update);
  WindowsStopSignals signals;
  HostSystemCalls sys;
  // Without the interpreter in this build, each pass says so in the deployment log.
  DeploymentParts deployment(config, *api, ctx.app_path);
  std::cout << "Starting..." << std::endl;
  AgentParts parts{config, *api, ctx.app_path, ctx.version, real_clock(), signals, &updater};
  parts.deploy_scheduler = &deployment.scheduler;
  // A remote task may ask for the doctor's record: one run of its file mode.
  parts.run_doctor = [&ctx, &sys] { return WindowsDoctor(sys, doctor_environment(ctx)).write_troubleshooting_file(); };
  run_windows_agent(parts, sys, std::string(AGENT_LOG_NAME));
}

void run_service_process(const std::function<void()>& work) {
  // The service's work runs on a thread the service manager's dispatcher
  // starts: it is the agent's main thread, named and logged as such.
  const std::function<void()> as_main_thread = [&work] {
    set_thread_name("MainThread");
    try {
      start_thread_logging();
    } catch (const std::exception& e) {
      get_logger(AGENT_LOG_NAME)->error("Cannot write the log file of this thread ({}); logging to the console only",
                                        e.what());
    }
    work();
  };
  if (run_as_windows_service(as_main_thread, &WindowsStopSignals::request_stop)) return;
  // From a console: Ctrl+C and the closing of the console stop the agent, as SIGINT and SIGTERM do.
  WindowsStopSignals::stop_on_console_controls();
  work();
}

}  // namespace holdra
