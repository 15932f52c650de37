// The Linux hardware collector replayed from recorded machines
// (tests/data/linux/hw_<case>/): each case's expected.json is the whole
// hardware category.

#include "linux/hardware_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "core/recorder/record_codec.h"
#include "linux/dmidecode.h"
#include "scripted_calls.h"
#include "support/log_capture.h"
#include "support/replay_case.h"

namespace holdra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HardwareCases : public ::testing::TestWithParam<std::string> {};

TEST_P(HardwareCases, ReplaysToTheHardwareCategory) {
  testing::LogCapture logs;
  EXPECT_TRUE(testing::collector_matches_case(testing::case_folder("linux", GetParam()), [](SystemCalls& sys) {
    LinuxHardwareCollector collector(sys);
    return collector.all();
  }));
  // Every call the collector made is in the recording.
  EXPECT_THAT(logs.text(), Not(HasSubstr("No result found")));
}

TEST_P(HardwareCases, EveryToolRunsWithATimeLimit) {
  testing::LogCapture logs;
  testing::ReplayCase replay(testing::case_folder("linux", GetParam()));
  testing::TimeLimitCheck check(replay.calls());
  LinuxHardwareCollector collector(check);
  collector.all();
  EXPECT_EQ(check.unlimited, std::vector<std::string>{});
}

TEST_P(HardwareCases, StorageAloneWithoutTheDmiTable) {
  testing::LogCapture logs;
  testing::ReplayCase replay(testing::case_folder("linux", GetParam()));
  LinuxHardwareCollector collector(replay.calls(), true);
  EXPECT_EQ(collector.dmi_data(), json::object());
  collector.inv_storage();
  EXPECT_TRUE(testing::json_matches(collector.data()["storages"], replay.expected()["storages"]));
  EXPECT_THAT(logs.text(), Not(HasSubstr(R"(["which",)")));
}

INSTANTIATE_TEST_SUITE_P(Linux, HardwareCases, ::testing::ValuesIn(testing::case_names("linux", "hw_")),
                         [](const auto& info) { return info.param; });

// A computer without dmidecode (a container): the agent's own copy is looked
// for beside the executable, never in the working directory; when it cannot
// start either, the firmware's values are empty and the tool is not tried again.
TEST(LinuxHardwareCollector, WithoutAnyDmidecodeTheFirmwareValuesStayEmpty) {
  testing::LogCapture logs;
  testing::ScriptedCalls sys;
  sys.commands[{"which", "dmidecode"}] = testing::ScriptedCalls::output("", 1);
  LinuxHardwareCollector collector(sys);
  ASSERT_EQ(sys.ran.size(), 2u);
  EXPECT_EQ(sys.ran.back(), std::vector<std::string>{bundled_dmidecode_path()});
  EXPECT_TRUE(std::filesystem::path(bundled_dmidecode_path()).is_absolute());
  EXPECT_THAT(logs.text(), HasSubstr("Could not read the DMI table"));

  collector.inv_bios();
  collector.inv_ram();
  collector.inv_virtual();
  collector.inv_serial();
  EXPECT_EQ(sys.ran.size(), 2u) << "the DMI probes started a tool again";
  EXPECT_TRUE(collector.data()["bios"]["version"].is_null());
  EXPECT_EQ(collector.data()["ram_banks"], json::array());
}

// The computer's identity and the helpers other collectors call, over recorded machines.
struct IdentityCase {
  std::string name;
  std::string folder;
  std::function<json(SystemCalls&)> ask;
  json expected;
};

class Identity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, Table) {
  testing::LogCapture logs;
  testing::ReplayCase replay(testing::case_folder("linux", GetParam().folder));
  EXPECT_EQ(GetParam().ask(replay.calls()), GetParam().expected);
}

json decoded_serials(SystemCalls& sys) {
  const json encoded = get_computer_serials_for_linux(sys, true);
  const auto& bytes = encoded.get_binary();
  return json::parse(decode_base64(std::string(bytes.begin(), bytes.end())).value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Identity,
    ::testing::Values(
        IdentityCase{"manufacturer", "hw_desktop_physical", get_computer_manufacturer_for_linux, "Dell Inc."},
        IdentityCase{"model", "hw_desktop_physical", get_computer_model_for_linux, "OptiPlex 7060"},
        IdentityCase{"serial", "hw_desktop_physical", [](SystemCalls& s) { return get_computer_serial_for_linux(s); },
                     "4KX2DN2"},
        IdentityCase{"serials", "hw_desktop_physical",
                     [](SystemCalls& s) { return get_computer_serials_for_linux(s, false); },
                     json::parse(R"({"product": "4KX2DN2", "chassis": "4KX2DN2",
                                     "motherboard": "/4KX2DN2/CNFCW0089B0123/"})")},
        IdentityCase{"serials_encoded", "hw_desktop_physical", decoded_serials,
                     json::parse(R"({"product": "4KX2DN2", "chassis": "4KX2DN2",
                                     "motherboard": "/4KX2DN2/CNFCW0089B0123/"})")},
        IdentityCase{"serial_from_a_given_table", "hw_dmidecode_denied",
                     [](SystemCalls& s) {
                       const json table = {{"System Information", {{{"Serial Number", "ABC123"}}}}};
                       return get_computer_serial_for_linux(s, {{"dmi_data", table}});
                     },
                     "ABC123"},
        IdentityCase{"no_table_no_manufacturer", "hw_dmidecode_denied", get_computer_manufacturer_for_linux,
                     nullptr},
        IdentityCase{"no_table_serials_are_nulls", "hw_dmidecode_denied", decoded_serials,
                     json::parse(R"({"product": null, "chassis": null, "motherboard": null})")},
        IdentityCase{"adapter_record", "hw_desktop_physical",
                     [](SystemCalls& s) {
                       LinuxHardwareCollector collector(s, true);
                       return collector.get_adapter_data("/sys/class/net/eno1")["address"];
                     },
                     "192.168.10.23"},
        IdentityCase{"adapter_record_without_udevadm", "hw_dmidecode_denied",
                     [](SystemCalls& s) {
                       LinuxHardwareCollector collector(s, true);
                       return collector.get_adapter_data("/sys/class/net/eth0");
                     },
                     json::object()},
        IdentityCase{"motherboard_helpers", "hw_desktop_physical",
                     [](SystemCalls& s) {
                       return json{get_motherboard_manufacturer(s, json()), get_motherboard_model(s, json()),
                                   get_motherboard_serial(s, json()), get_motherboard_chassis_serial(s, json()),
                                   get_motherboard_chassis_type(s)};
                     },
                     json{"Dell Inc.", "0C96W1", "/4KX2DN2/CNFCW0089B0123/", "4KX2DN2", 7}},
        IdentityCase{"ip4_of_an_interface_without_one", "hw_laptop_luks",
                     [](SystemCalls& s) {
                       return json{get_ip4_address(s, "tun0"), get_ip4_netmask(s, "tun0"),
                                   get_ip4_address(s, "wlp0s20f3"), get_ip4_netmask(s, "wlp0s20f3")};
                     },
                     json{nullptr, nullptr, "192.168.1.57", "255.255.255.0"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace holdra
