#pragma once
// The agent doctor on Windows: the agent's service as the service manager
// describes it, WMI, PowerShell, and the recovery tasks of the Task Scheduler.
// Everything goes through the routed calls, so that it runs here from
// recordings.

#include <functional>
#include <string>

#include "core/base/system_calls.h"
#include "core/doctor/agent_doctor.h"

namespace holdra {

inline constexpr const char* WINDOWS_AGENT_SERVICE_NAME = "Tavrin-Ostrel-Agent";
inline constexpr const char* RECOVERY_TASK_PERIODIC = "agent-recovery-task-periodic";
inline constexpr const char* RECOVERY_TASK_STARTUP = "agent-recovery-task";
inline constexpr const char* POWERSHELL_PROBE_SCRIPT = "check_powershell.ps1";

// The PowerShell command that runs a script through the call operator, the
// path quoted for PowerShell ('...', a quote in it doubled).
std::string powershell_call_of(const std::string& script_path);

class WindowsDoctor : public AgentDoctor {
 public:
  // `full_name`: the operating system's full name; none: the OS collector's
  // (the empty text when it cannot be had).
  WindowsDoctor(SystemCalls& sys, DoctorEnvironment environment, std::function<std::string()> full_name = nullptr);

  bool check_service() override;
  bool check_windows_management_instrumentation();
  Recovery check_agent_recovery() override;
  bool check_powershell();
  std::string get_operating_system_full_name() override;

 protected:
  json storage_records() override;
  void add_platform_data(json& record) override;

 private:
  bool task_configured(const std::string& task);

  SystemCalls& routed_;
  WindowsCalls sys_;
  std::function<std::string()> full_name_;
};

}  // namespace holdra
