// The identification headers of recorded Windows computers (tests/data/windows/hw_*,
// see hardware_collector_test.cpp) are the values their hardware category
// reports: the computer's maker and model, the chosen serial and the
// candidates. With WMI down the maker and model come from the registry and no
// serial is chosen.

#include "windows/windows_identity.h"

#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/replay_case.h"

namespace holdra {
namespace {

std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

class WindowsIdentityCases : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowsIdentityCases, TheHardwareCategorysValues) {
  testing::LogCapture logs;
  testing::ReplayCase replay(testing::case_folder("windows", GetParam()));
  const json& expected = replay.expected();
  // A run that WMI ended holds what the registry fallbacks gave.
  const json& hardware = expected.contains("probes") ? expected["probes"] : expected;
  FirmwareIdentitySource identity(replay.calls(), look_up_windows_firmware);

  EXPECT_EQ(identity.manufacturer(), text_or_empty(hardware["device_identifier"]["vendor_name"]));
  EXPECT_EQ(identity.model(), text_or_empty(hardware["device_identifier"]["device_name"]));
  EXPECT_EQ(identity.serial(), text_or_empty(hardware["serial"]));
  EXPECT_EQ(identity.serials_dict(), hardware["serials"]);
  EXPECT_FALSE(identity.manufacturer().empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WindowsIdentityCases, ::testing::Values("hw_laptop", "hw_server_vm", "hw_wmi_down"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace holdra
