// The Windows parts of the one-shot commands: -g and what --zip-log adds.
// Kept apart from platform_parts.cpp, whose Win32 headers define macros that
// clash with the collectors' names.
#include <ostream>

#include "cli/agent_main.h"
#include "cli/platform_parts.h"
#include "cli/windows_commands.h"
#include "core/base/process.h"
#include "core/base/system_calls.h"
#include "windows/status_collector.h"

namespace holdra {

void print_platform_geolocation(const AgentContext& ctx, std::ostream& out) {
  HostSystemCalls sys;
  print_windows_geolocation(sys, ctx.app_path, host_command_runner(), out);
}

void add_platform_records_to_archive(SystemCalls& sys, const std::filesystem::path& archive) {
  add_agent_events_to_archive(sys, archive);
}

}  // namespace holdra
