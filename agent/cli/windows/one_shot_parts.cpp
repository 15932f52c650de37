// The Windows parts of the one-shot commands: -g, what --zip-log adds, and
// whether the metering reads of -j, -s and --winupdates have a service to wait
// for. Kept apart from platform_parts.cpp, whose Win32 headers define macros
// that clash with the collectors' names.
#include <ostream>

#include "cli/agent_main.h"
#include "cli/platform_parts.h"
#include "cli/windows_commands.h"
#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/process.h"
#include "core/base/system_calls.h"
#include "windows/status_collector.h"
#include "windows/windows_doctor.h"

namespace holdra {

void print_platform_geolocation(const AgentContext& ctx, std::ostream& out) {
  HostSystemCalls sys;
  print_windows_geolocation(sys, ctx.app_path, host_command_runner(), out);
}

void add_platform_records_to_archive(SystemCalls& sys, const std::filesystem::path& archive) {
  add_agent_events_to_archive(sys, archive);
}

// The service of the installation, by the name the installer gives it, running
// or starting; a service that is missing or cannot be asked does not run.
bool metering_service_running() {
  HostSystemCalls sys;
  json state;
  try {
    state = WindowsCalls(sys).service_status(WINDOWS_AGENT_SERVICE_NAME);
  } catch (const std::exception& e) {
    state = e.what();
  }
  if (state == "SERVICE_RUNNING" || state == "SERVICE_START_PENDING") return true;
  get_logger(AGENT_LOG_NAME)->info("The agent's service does not run ({}): the metering files are read as they are",
                                   state.is_string() ? state.get<std::string>() : state.dump());
  return false;
}

}  // namespace holdra
