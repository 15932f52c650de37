#include "windows/windows_doctor.h"

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/logger.h"
#include "windows/hardware_collector.h"
#include "windows/os_collector.h"
#include "windows/system_queries.h"
#include "windows/wmi.h"

namespace holdra {

std::string powershell_call_of(const std::string& script_path) {
  std::string quoted;
  for (char c : script_path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return "& '" + quoted + "'";
}

WindowsDoctor::WindowsDoctor(SystemCalls& sys, DoctorEnvironment environment, std::function<std::string()> full_name)
    : AgentDoctor(std::move(environment)), routed_(sys), sys_(sys), full_name_(std::move(full_name)) {
  set_checks({shared_check("check_service"), shared_check("check_config_files"),
              shared_check("check_available_disk_space"), shared_check("check_instance_connection"),
              {"check_windows_management_instrumentation", [this] { return check_windows_management_instrumentation(); }},
              shared_check("check_agent_recovery"), {"check_powershell", [this] { return check_powershell(); }},
              shared_check("check_agent")});
}

bool WindowsDoctor::check_service() {
  const json info = WindowsQueries(routed_).get_service_info(WINDOWS_AGENT_SERVICE_NAME);
  if (info.empty()) {
    print_message("\tWarning: Service not configured");
    return false;
  }
  const std::string status = info.value("status", "");
  if (status != "running") {
    print_message(fmt::format("\tWarning: Service not running, actual status: {}", status));
    return false;
  }
  const std::string start_type = info.value("start_type", "");
  if (start_type != "automatic") {
    print_message(fmt::format("\tWarning: Service automatic start is not configured, actual start type: {}", start_type));
    return false;
  }
  return true;
}

bool WindowsDoctor::check_windows_management_instrumentation() {
  bool enabled = false;
  try {
    Wmi wmi(routed_);
    if (wmi.is_working()) {
      wmi.info("Win32_ComputerSystem");
      const json root = sys_.environment_variable("SystemRoot");
      if (root.is_string() && !root.get<std::string>().empty()) {
        // A fixed program and argument: run directly, without a shell, with
        // the 64-bit System32 in view.
        DisableFileSystemRedirection redirection(sys_);
        const std::string tool = root.get<std::string>() + "\\System32\\wbem\\WinMgmt.exe";
        if (sys_.exists(tool) == json(true)) {
          const json result = sys_.run_command({tool, "/verifyrepository"});
          enabled = result.value("exit_code", -1) == 0;
        } else {
          // A system without the repository tool (Wine has none there): WMI
          // answered, which is all that can be known of it here.
          log_->info("{} is not there: the WMI repository is not verified", tool);
          enabled = true;
        }
      }
    }
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "The WMI check failed", e);
  }
  print_message(fmt::format("\tWMI status: {}", enabled ? ENABLED_VALUE : DISABLED_VALUE));
  return enabled;
}

bool WindowsDoctor::task_configured(const std::string& task) {
  try {
    const json result = sys_.run_command({"schtasks", "/query", "/fo", "LIST", "/tn", task});
    return !result.value("stdout", "").empty();
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, fmt::format("Couldn't run agent recovery {} check correctly", task), e);
    return false;
  }
}

AgentDoctor::Recovery WindowsDoctor::check_agent_recovery() {
  const bool periodic = task_configured(RECOVERY_TASK_PERIODIC);
  print_message(fmt::format("\tAgent recovery (periodic task): {}", periodic ? "Configured" : "Not configured"));
  const bool startup = task_configured(RECOVERY_TASK_STARTUP);
  print_message(fmt::format("\tAgent recovery (startup): {}", startup ? "Configured" : "Not configured"));
  return {periodic && startup, periodic, startup};
}

bool WindowsDoctor::check_powershell() {
  const std::string script = (environment_.app_path / "scripts" / POWERSHELL_PROBE_SCRIPT).string();
  const json result = sys_.run_command({"powershell.exe", "-ExecutionPolicy", "bypass", "-Command",
                                        powershell_call_of(script)});
  const bool enabled = result.value("stderr", "").empty();
  print_message(enabled ? "\tPowershell status: Enabled" : "\tPowershell status: Not enabled");
  return enabled;
}

std::string WindowsDoctor::get_operating_system_full_name() {
  try {
    return full_name_ ? full_name_() : WindowsOSCollector(routed_, nullptr).full_name();
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "The operating system's full name could not be read", e);
    return "";
  }
}

json WindowsDoctor::storage_records() {
  WindowsHardwareCollector collector(routed_);
  collector.inv_storage();
  return collector.data().value("storages", json::array());
}

void WindowsDoctor::add_platform_data(json& record) {
  record["powershell_enabled"] = guarded("check_powershell", [this] { return json(check_powershell()); }, false);
  record["wmi_enabled"] = guarded("check_windows_management_instrumentation",
                                  [this] { return json(check_windows_management_instrumentation()); }, false);
  record["service_data"] = WindowsQueries(routed_).get_service_info(WINDOWS_AGENT_SERVICE_NAME);
}

}  // namespace holdra
