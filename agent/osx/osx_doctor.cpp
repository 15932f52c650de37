#include "osx/osx_doctor.h"

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/platform.h"
#include "osx/hardware_collector.h"
#include "osx/osx_tools.h"

namespace holdra {

OsxDoctor::OsxDoctor(SystemCalls& sys, DoctorEnvironment environment, std::function<json()> storages)
    : AgentDoctor(std::move(environment)), sys_(sys), storages_(std::move(storages)) {
  if (!storages_) {
    // Each listing runs once there: no memo, so that a recording answers it too.
    storages_ = [&sys] { return OSXHardwareCollector(OsxTools(sys))._inv_get_storage_devices(); };
  }
  set_checks({shared_check("check_service"), shared_check("check_config_files"),
              shared_check("check_available_disk_space"), shared_check("check_instance_connection"),
              {"check_system_profiler", [this] { return check_system_profiler(); }},
              shared_check("check_agent_recovery"), shared_check("check_agent")});
}

// Fixed commands: each runs directly with its arguments, no shell between.
std::string OsxDoctor::error_text_of(const std::vector<std::string>& argv) {
  try {
    return sys_.run_command(argv).value("stderr", "");
  } catch (const HoldraError& e) {
    return e.what();
  }
}

bool OsxDoctor::check_service() {
  const std::string error = error_text_of({"launchctl", "list", OSX_AGENT_JOB});
  if (error.empty()) return true;
  log_->debug("service command check error: {}", error);
  print_message("\tWarning: Service not configured");
  return false;
}

bool OsxDoctor::check_system_profiler() {
  const std::string error = error_text_of({"system_profiler", "-listDataTypes"});
  if (!error.empty()) log_->debug("system_profiler command check throwed: {}", error);
  print_message(fmt::format("\tSystem Profiler status: {}", error.empty() ? ENABLED_VALUE : DISABLED_VALUE));
  return error.empty();
}

AgentDoctor::Recovery OsxDoctor::check_agent_recovery() {
  const std::string error = error_text_of({"launchctl", "list", OSX_RECOVERY_JOB});
  if (!error.empty()) {
    log_->debug("service command check error: {}", error);
    print_message("\tWarning: Recovery service not configured");
  }
  const bool loaded = error.empty();
  return {loaded, loaded, loaded};
}

std::string OsxDoctor::get_operating_system_full_name() { return osx_os_version(sys_.routed()); }

json OsxDoctor::storage_records() { return storages_ ? storages_() : json::array(); }

void OsxDoctor::add_platform_data(json& record) {
  record["system_profiler_enabled"] =
      guarded("check_system_profiler", [this] { return json(check_system_profiler()); }, false);
}

}  // namespace holdra
