#pragma once
// The agent doctor on Linux: the service as the service tool tells it, the
// firmware's DMI table, and the recovery script's entries in the crontab.

#include "core/base/system_calls.h"
#include "core/doctor/agent_doctor.h"

namespace holdra {

inline constexpr const char* LINUX_AGENT_SERVICE_NAME = "tavrin-ostrel-agent";
inline constexpr const char* LINUX_AGENT_RECOVERY_PATH = "/opt/tavrin/ostrel-agent/agent-recovery";

// (startup entry present, periodic entry present) in a crontab listing.
std::pair<bool, bool> find_recovery_entries(const std::string& crontab, const std::string& script_path);

class LinuxDoctor : public AgentDoctor {
 public:
  LinuxDoctor(LinuxCalls sys, DoctorEnvironment environment);

  bool check_service() override;
  bool check_dmi();
  Recovery check_agent_recovery() override;
  std::string get_operating_system_full_name() override;

 protected:
  json storage_records() override;
  void add_platform_data(json& record) override;

 private:
  LinuxCalls sys_;
};

}  // namespace holdra
