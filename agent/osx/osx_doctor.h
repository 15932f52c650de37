#pragma once
// The agent doctor on macOS: the agent's and the recovery job's launchd
// entries and the system profiler, each found working when its command writes
// nothing on standard error. Everything goes through the routed calls, so that
// it runs here from recordings.

#include <functional>

#include "core/base/system_calls.h"
#include "core/doctor/agent_doctor.h"

namespace holdra {

inline constexpr const char* OSX_AGENT_JOB = "com.tavrin.ostrel.agent";
inline constexpr const char* OSX_RECOVERY_JOB = "com.tavrin.ostrel.noncrontab";

class OsxDoctor : public AgentDoctor {
 public:
  // `storages`: the computer's storage devices; none: the macOS hardware
  // collector's storage list, read through `sys` (an empty list fails the
  // disk-space check).
  OsxDoctor(SystemCalls& sys, DoctorEnvironment environment, std::function<json()> storages = nullptr);

  bool check_service() override;
  bool check_system_profiler();
  Recovery check_agent_recovery() override;
  std::string get_operating_system_full_name() override;

 protected:
  json storage_records() override;
  void add_platform_data(json& record) override;

 private:
  // The command's standard error; a command that cannot be started says so there.
  std::string error_text_of(const std::vector<std::string>& argv);

  CommonCalls sys_;
  std::function<json()> storages_;
};

}  // namespace holdra
