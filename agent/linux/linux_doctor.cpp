#include "linux/linux_doctor.h"

#include <regex>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/logger.h"
#include "linux/dmidecode.h"
#include "linux/hardware_collector.h"
#include "linux/os_collector.h"

namespace holdra {

std::pair<bool, bool> find_recovery_entries(const std::string& crontab, const std::string& script_path) {
  const auto found = [&](std::string_view pattern) {
    const std::regex expression(fmt::format(fmt::runtime(pattern), script_path), std::regex::icase);
    return std::regex_search(crontab, expression);
  };
  return {found(AGENT_RECOVERY_STARTUP_REGEX), found(AGENT_RECOVERY_PERIODIC_TASK_REGEX)};
}

LinuxDoctor::LinuxDoctor(LinuxCalls sys, DoctorEnvironment environment)
    : AgentDoctor(std::move(environment)), sys_(sys) {
  set_checks({shared_check("check_service"), shared_check("check_config_files"),
              shared_check("check_available_disk_space"), shared_check("check_instance_connection"),
              {"check_dmi", [this] { return check_dmi(); }}, shared_check("check_agent_recovery"),
              shared_check("check_agent")});
}

bool LinuxDoctor::check_service() {
  json result;
  try {
    result = sys_.run_command({"service", LINUX_AGENT_SERVICE_NAME, "status"});
  } catch (const HoldraError& e) {
    // No service tool: nothing can say the service is configured.
    log_->log(LogLevel::DEBUG, "service command check error", e);
    result = json{{"exit_code", -1}, {"stdout", ""}, {"stderr", e.what()}};
  }
  if (result.value("exit_code", -1) != 0) {
    log_->debug("service command check output: {}", result.value("stdout", ""));
    log_->debug("service command check error: {}", result.value("stderr", ""));
    print_message("\tWarning: Service not configured");
    return false;
  }
  return true;
}

bool LinuxDoctor::check_dmi() {
  json table = json::object();
  try {
    table = read_dmidecode_data(sys_);
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "Couldn't get dmi data since it's probably not installed", e);
  }
  const bool enabled = !table.empty();
  print_message(fmt::format("\tDMI status: {}", enabled ? ENABLED_VALUE : DISABLED_VALUE));
  return enabled;
}

AgentDoctor::Recovery LinuxDoctor::check_agent_recovery() {
  // "crontab -l" needs no shell: the program is run with its argument.
  std::string crontab;
  try {
    const json result = sys_.run_command({"crontab", "-l"});
    if (result.value("exit_code", -1) == 0) {
      crontab = result.value("stdout", "");
    } else {
      log_->error("Couldn't get crontab information");
    }
  } catch (const HoldraError& e) {
    log_->log(LogLevel::ERROR, "Couldn't get crontab information", e);
  }
  const auto [startup, periodic] = find_recovery_entries(crontab, LINUX_AGENT_RECOVERY_PATH);
  print_message(fmt::format("\tAgent recovery (startup): {}", startup ? "Configured" : "Not configured"));
  print_message(fmt::format("\tAgent recovery (periodic task): {}", periodic ? "Configured" : "Not configured"));
  return {startup && periodic, periodic, startup};
}

std::string LinuxDoctor::get_operating_system_full_name() {
  LinuxOSCollector collector(sys_);
  collector.inv_full_name();
  const json& name = collector.data().value("full_name", json(""));
  return name.is_string() ? name.get<std::string>() : "";
}

json LinuxDoctor::storage_records() {
  // The hardware collector's storage probe, without reading the DMI table.
  LinuxHardwareCollector collector(sys_, true);
  collector.inv_storage();
  return collector.data().value("storages", json::array());
}

void LinuxDoctor::add_platform_data(json& record) {
  record["dmi_enabled"] = guarded("check_dmi", [this] { return json(check_dmi()); }, false);
}

}  // namespace holdra
