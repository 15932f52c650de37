// The Windows doctor replayed from recorded computers (tests/data/windows/doctor_*), each the
// hardware recording of hw_laptop or hw_wmi_down (the storage probe) with the doctor's calls:
//   doctor_healthy             the service runs and starts automatically, WMI and its repository
//                              are sound, both recovery tasks exist, PowerShell runs the probe
//   doctor_manual_start        the same with a service started by hand
//   doctor_stopped_and_broken  a stopped service, an inconsistent repository, no periodic task,
//                              PowerShell refusing scripts
//   doctor_wmi_down            no service, WMI down, schtasks that cannot be started
//   doctor_without_repository_tool  doctor_healthy on a system without WinMgmt.exe (as under Wine):
//                              WMI answers, so it counts as working, unverified
// The installation folder holds no configuration: no server is asked and the agent check is
// left out. expected.json holds the console report's lines and the troubleshooting record.
#include "windows/windows_doctor.h"

#include <gtest/gtest.h>

#include "support/doctor_case.h"

namespace holdra {
namespace {

using testing::case_folder;
using testing::ReplayCase;

class WindowsDoctorCases : public ::testing::TestWithParam<std::string> {};

TEST_P(WindowsDoctorCases, ReplayToTheExpectedReportAndRecord) {
  ReplayCase replay(case_folder("windows", GetParam()));
  testing::expect_doctor_case(replay, "C:\\Program Files\\Tavrin\\Ostrel Agent", [&](DoctorEnvironment environment) {
    return std::make_unique<WindowsDoctor>(replay.calls(), environment,
                                           [] { return std::string("Microsoft Windows 11 Pro"); });
  });
}

INSTANTIATE_TEST_SUITE_P(Recorded, WindowsDoctorCases, ::testing::ValuesIn(testing::case_names("windows", "doctor_")));

TEST(PowershellCallOf, QuotesThePathForPowershell) {
  EXPECT_EQ(powershell_call_of("C:\\Agent\\scripts\\check_powershell.ps1"),
            "& 'C:\\Agent\\scripts\\check_powershell.ps1'");
  EXPECT_EQ(powershell_call_of("C:\\O'Brien's\\x.ps1"), "& 'C:\\O''Brien''s\\x.ps1'");
}

}  // namespace
}  // namespace holdra
