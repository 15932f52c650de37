// The Windows doctor replayed from recorded computers (tests/data/windows/doctor_*), each the
// hardware recording of hw_laptop or hw_wmi_down (the storage probe) with the doctor's calls:
//   doctor_healthy             the service runs and starts automatically, WMI and its repository
//                              are sound, both recovery tasks exist, PowerShell runs the probe
//   doctor_manual_start        the same with a service started by hand
//   doctor_stopped_and_broken  a stopped service, an inconsistent repository, no periodic task,
//                              PowerShell refusing scripts
//   doctor_wmi_down            no service, WMI down, schtasks that cannot be started
// The installation folder holds no configuration: no server is asked and the agent check is
// left out. expected.json holds the console report's lines and the troubleshooting record.
#include "windows/windows_doctor.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/replay_case.h"

namespace holdra {
namespace {

using testing::case_folder;
using testing::ReplayCase;

constexpr const char* APP = "C:\\Program Files\\Tavrin\\Ostrel Agent";

json lines_of(const std::string& text) {
  json lines = json::array();
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class WindowsDoctorCases : public ::testing::TestWithParam<std::string> {};

TEST_P(WindowsDoctorCases, ReplayToTheExpectedReportAndRecord) {
  ReplayCase replay(case_folder("windows", GetParam()));
  std::ostringstream out;
  DoctorEnvironment environment;
  environment.app_path = APP;
  environment.version = "3.1.0";
  environment.out = &out;
  WindowsDoctor console(replay.calls(), environment, [] { return std::string("Microsoft Windows 11 Pro"); });
  console.run_checks(false);
  const json report = lines_of(out.str());
  EXPECT_EQ(report, replay.expected()["console"]) << GetParam() << "\n" << report.dump(1);

  std::ostringstream file_out;
  environment.out = &file_out;
  WindowsDoctor file_mode(replay.calls(), environment, [] { return std::string("Microsoft Windows 11 Pro"); });
  const json record = file_mode.get_troubleshooting_data();
  EXPECT_EQ(record, replay.expected()["record"]) << GetParam() << "\n" << record.dump(1);
  EXPECT_EQ(file_out.str(), "") << "the record is made silently";
}

INSTANTIATE_TEST_SUITE_P(Recorded, WindowsDoctorCases, ::testing::ValuesIn(testing::case_names("windows", "doctor_")));

TEST(PowershellCallOf, QuotesThePathForPowershell) {
  EXPECT_EQ(powershell_call_of("C:\\Agent\\scripts\\check_powershell.ps1"),
            "& 'C:\\Agent\\scripts\\check_powershell.ps1'");
  EXPECT_EQ(powershell_call_of("C:\\O'Brien's\\x.ps1"), "& 'C:\\O''Brien''s\\x.ps1'");
}

}  // namespace
}  // namespace holdra
