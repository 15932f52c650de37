// The command line's Linux parts: the Linux inventory and service, SIGTERM.
#include "cli/platform_parts.h"

#include <csignal>
#include <fstream>

#include <fmt/format.h>

#include "cli/agent_main.h"
#include "cli/deployment_parts.h"
#include "cli/linux/replayed_inventory.h"
#include "cli/metering_parts.h"
#include "cli/self_update.h"
#include "cli/windows_commands.h"
#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/platform.h"
#include "core/base/process.h"
#include "core/base/system_calls.h"
#include "core/host/posix/stop_signals.h"
#include "core/server/holdraapi.h"
#include "core/update/update.h"
#include "linux/linux_agent.h"
#include "linux/linux_doctor.h"
#include "linux/linux_identity.h"
#include "linux/linux_inventory.h"

namespace holdra {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::shared_ptr<IdentitySource> platform_identity_source() {
  return make_host_firmware_identity_source(look_up_linux_firmware);
}

void print_platform_geolocation(const AgentContext&, std::ostream& out) {
  print_geolocation(current_platform(), "", nullptr, out);
}

void add_platform_records_to_archive(SystemCalls&, const std::filesystem::path&) {}

// No metering thread runs outside the service, and Linux's service has none.
bool metering_service_running() { return false; }

namespace {

// Throws unless this build has the collectors of `platform`.
void require_collectors(const std::string& platform) {
  if (platform == LINUX_PLATFORM) return;
  if (platform == WINDOWS_PLATFORM || platform == OSX_PLATFORM)
    throw UsageError(fmt::format("the {} inventory is not available in this build", platform));
  throw HoldraError("Invalid platform: " + platform);
}

}  // namespace

std::unique_ptr<Inventory> make_platform_inventory(SystemCalls& sys, InventorySettings settings) {
  // Tests: another platform's document replayed from a recording.
  if (auto replayed = replayed_inventory_from_environment(settings)) return replayed;
  require_collectors(sys.platform());
  return std::make_unique<LinuxInventory>(sys, std::move(settings));
}

void record_platform_inventory(SystemCalls& sys, const std::string& pattern, const std::filesystem::path& out_file,
                               InventorySettings settings) {
  require_collectors(sys.platform());
  record_linux_inventory(sys, pattern, out_file, std::move(settings));
}

std::unique_ptr<AgentDoctor> make_platform_doctor(SystemCalls& sys, DoctorEnvironment environment) {
  if (sys.platform() != LINUX_PLATFORM) return nullptr;
  return std::make_unique<LinuxDoctor>(sys, std::move(environment));
}

void launch_platform_agent(const AgentContext& ctx, HoldraConfig& config) {
  const std::string platform(current_platform());
  if (platform != LINUX_PLATFORM) throw UsageError("the " + platform + " service is not available in this build");
  auto api = make_service_api(config, ctx);
  const auto update = make_update(platform, *api, ctx.app_path, real_clock(), host_command_runner());
  SelfUpdate updater(*update);
  PosixStopSignals signals({SIGTERM});
  // No deployment on Linux, unless a test asks for the real scheduler.
  std::unique_ptr<DeploymentParts> deployment;
  if (real_deploy_scheduler_forced()) deployment = std::make_unique<DeploymentParts>(config, *api, ctx.app_path);
  AgentParts parts{config, *api, ctx.app_path, ctx.version, real_clock(), signals, &updater};
  if (deployment) parts.deploy_scheduler = &deployment->scheduler;
  // No metering on Linux, unless a test gives the service a replayed sampler.
  const auto replayed = replayed_metering_from_environment();
  if (replayed) {
    const MeteringContext metering{ctx.app_path, real_clock(), &config};
    parts.metering = metering_thread_kinds(replayed->samplers(), metering);
    parts.report_accepted = drop_reported_intervals(metering);
  }
  // A remote task may ask for the doctor's record: one run of its file mode.
  parts.run_doctor = [&ctx] {
    HostSystemCalls sys;
    return LinuxDoctor(sys, doctor_environment(ctx)).write_troubleshooting_file();
  };
  run_linux_agent(parts, std::string(AGENT_LOG_NAME));
}

// The service manager (systemd) starts the process like any other and stops it with SIGTERM.
void run_service_process(const std::function<void()>& work) { work(); }

}  // namespace holdra
