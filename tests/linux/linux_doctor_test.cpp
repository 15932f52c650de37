// The Linux doctor's checks over scripted tools, and the crontab search.

#include "linux/linux_doctor.h"

#include <sstream>

#include <gtest/gtest.h>

#include "scripted_calls.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using testing::ScriptedCalls;

constexpr const char* SCRIPT = "/opt/tavrin/ostrel-agent/agent-recovery";

TEST(FindRecoveryEntries, Table) {
  struct Case {
    const char* crontab;
    bool startup;
    bool periodic;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"@reboot python /opt/tavrin/ostrel-agent/agent-recovery\n", true, false},
      {"*/30 * * * * python /opt/tavrin/ostrel-agent/agent-recovery\n", false, true},
      {"@reboot python /opt/tavrin/ostrel-agent/agent-recovery\n0 */2 * * 1-5 python "
       "/opt/tavrin/ostrel-agent/agent-recovery --quiet\n",
       true, true},
      // Case does not matter; the listing is searched as a whole.
      {"# notes\n@REBOOT PYTHON /OPT/TAVRIN/OSTREL-AGENT/AGENT-RECOVERY\n", true, false},
      // Another interpreter, another script, too few schedule fields.
      {"@reboot python3 /opt/tavrin/ostrel-agent/agent-recovery\n", false, false},
      {"@reboot python /opt/other/agent-recovery\n", false, false},
      {"* * * python /opt/tavrin/ostrel-agent/agent-recovery\n", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_recovery_entries(c.crontab, SCRIPT), std::make_pair(c.startup, c.periodic)) << c.crontab;
  }
}

class LinuxDoctorTest : public ::testing::Test {
 protected:
  LinuxDoctor make() {
    DoctorEnvironment environment;
    environment.app_path = home.path();
    environment.version = "1.0";
    environment.out = &out;
    return LinuxDoctor(sys, environment);
  }
  testing::TempDir home;
  ScriptedCalls sys;
  std::ostringstream out;
};

TEST_F(LinuxDoctorTest, TheServiceToolsExitCodeDecides) {
  struct Case {
    std::optional<int> exit_code;  // none: the tool cannot be started
    bool passed;
  };
  for (const Case& c : std::vector<Case>{{0, true}, {3, false}, {4, false}, {std::nullopt, false}}) {
    sys.commands.clear();
    out.str("");
    if (c.exit_code)
      sys.commands[{"service", "tavrin-ostrel-agent", "status"}] = ScriptedCalls::output("", *c.exit_code);
    EXPECT_EQ(make().check_service(), c.passed) << c.exit_code.value_or(-1);
    EXPECT_EQ(out.str(), c.passed ? "" : "\tWarning: Service not configured\n") << c.exit_code.value_or(-1);
  }
}

TEST_F(LinuxDoctorTest, ACrontabThatCannotBeListedConfiguresNothing) {
  sys.commands[{"crontab", "-l"}] = ScriptedCalls::output("no crontab for root\n", 1);
  EXPECT_EQ(make().check_agent_recovery(), std::make_tuple(false, false, false));
  EXPECT_EQ(out.str(), "\tAgent recovery (startup): Not configured\n\tAgent recovery (periodic task): Not configured\n");
}

TEST_F(LinuxDoctorTest, ConsoleModeWithoutConfigurationSkipsTheAgentCheck) {
  sys.commands[{"service", "tavrin-ostrel-agent", "status"}] = ScriptedCalls::output("running");
  sys.files["/etc/os-release"] = "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n";
  LinuxDoctor doctor = make();
  ASSERT_EQ(doctor.config(), nullptr);
  doctor.run_checks(false);
  const std::string text = out.str();
  EXPECT_NE(text.find("\nRunning Validation: Service\nPassed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nRunning Validation: Instance Connection\nFailed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nRunning Validation: Dmi\n\tDMI status: disabled\nFailed\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Running Validation: Agent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nLast report: Not yet reported\nNext report: Not specified\n"
                      "Operating System: Debian GNU/Linux 12 bookworm\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nAgent ID: None\n"), std::string::npos) << text;
}

TEST(DoctorCheckTitle, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"check_config_files", "Config Files"},
      {"check_available_disk_space", "Available Disk Space"},
      {"check_windows_management_instrumentation", "Windows Management Instrumentation"},
      {"check_dmi", "Dmi"},
      {"check_system_profiler", "System Profiler"},
      {"check_agent", "Agent"},
  };
  for (const auto& [name, title] : cases) EXPECT_EQ(AgentDoctor::check_title(name), title);
}

}  // namespace
}  // namespace holdra
