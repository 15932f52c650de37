// The identification headers of a Linux computer: the firmware's values over
// recorded machines, and one read of the DMI table however many requests and
// threads ask.

#include "linux/linux_identity.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "linux/dmidecode.h"
#include "scripted_calls.h"
#include "support/api_fakes.h"
#include "support/log_capture.h"
#include "support/replay_case.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

struct IdentityCase {
  std::string folder;
  std::string manufacturer;
  std::string model;
  std::string serial;
  json serials;
};

class RecordedIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(RecordedIdentity, FirmwareValues) {
  testing::LogCapture logs;
  testing::ReplayCase replay(testing::case_folder("linux", GetParam().folder));
  FirmwareIdentitySource identity(replay.calls(), look_up_linux_firmware);
  EXPECT_EQ(identity.manufacturer(), GetParam().manufacturer);
  EXPECT_EQ(identity.model(), GetParam().model);
  EXPECT_EQ(identity.serial(), GetParam().serial);
  EXPECT_EQ(identity.serials_dict(), GetParam().serials);
}

INSTANTIATE_TEST_SUITE_P(
    Linux, RecordedIdentity,
    ::testing::Values(
        IdentityCase{"hw_desktop_physical", "Dell Inc.", "OptiPlex 7060", "4KX2DN2",
                     json::parse(R"({"product": "4KX2DN2", "chassis": "4KX2DN2",
                                     "motherboard": "/4KX2DN2/CNFCW0089B0123/"})")},
        IdentityCase{"hw_vm_vmware", "VMware, Inc.", "VMware Virtual Platform",
                     "VMware-56 4d 2a 3b 9c 1e 7f 40-8a 55 0b 1d 3e 6f 22 91",
                     json::parse(R"({"product": "VMware-56 4d 2a 3b 9c 1e 7f 40-8a 55 0b 1d 3e 6f 22 91",
                                     "chassis": "None", "motherboard": "None"})")},
        // dmidecode without rights to the firmware table prints no structure.
        IdentityCase{"hw_dmidecode_denied", "", "", "",
                     json::parse(R"({"product": null, "chassis": null, "motherboard": null})")}),
    [](const auto& info) { return info.param.folder; });

constexpr std::string_view DMI_OUTPUT =
    "# dmidecode 3.4\n"
    "Getting SMBIOS data from sysfs.\n"
    "\n"
    "Handle 0x0001, DMI type 1, 27 bytes\n"
    "System Information\n"
    "\tManufacturer: Maker Inc.  \n"
    "\tProduct Name: Model 7\n"
    "\tSerial Number: SN-7\n"
    "\n"
    "Handle 0x0002, DMI type 2, 15 bytes\n"
    "Base Board Information\n"
    "\tManufacturer: Maker Inc.\n"
    "\tSerial Number: BB-7\n"
    "\n"
    "Handle 0x0003, DMI type 3, 22 bytes\n"
    "Chassis Information\n"
    "\tManufacturer: Maker Inc.\n"
    "\tSerial Number: CH-7\n"
    "\n";

const json SERIALS = json::parse(R"({"product": "SN-7", "chassis": "CH-7", "motherboard": "BB-7"})");

// Scripted commands that may be run from several threads at once, on a
// computer named "desk-7" without network interfaces.
class SharedScriptedCalls : public testing::ScriptedCalls {
 public:
  json call(std::string_view op, const json& args, const json& kwargs) override {
    if (op == "host.name") return "desk-7";
    if (op == "network.interfaces") return json::array();
    return ScriptedCalls::call(op, args, kwargs);
  }
  json run_command(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout) override {
    std::lock_guard lock(mutex_);
    return ScriptedCalls::run_command(argv, timeout);
  }
  std::size_t runs_of(const std::vector<std::string>& argv) const {
    return static_cast<std::size_t>(std::count(ran.begin(), ran.end(), argv));
  }

 private:
  std::mutex mutex_;
};

TEST(LinuxIdentity, ManyThreadsAskingReadTheDmiTableOnce) {
  SharedScriptedCalls sys;
  sys.commands[{"which", "dmidecode"}] = testing::ScriptedCalls::output("/usr/sbin/dmidecode\n");
  sys.commands[{"dmidecode"}] = testing::ScriptedCalls::output(std::string(DMI_OUTPUT));
  FirmwareIdentitySource identity(sys, look_up_linux_firmware);

  std::vector<std::thread> threads;
  std::vector<json> seen(8);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        seen[t] = json{identity.manufacturer(), identity.model(), identity.serial(), identity.serials_dict()};
    });
  }
  for (auto& thread : threads) thread.join();

  for (const json& values : seen) EXPECT_EQ(values, json({"Maker Inc.", "Model 7", "SN-7", SERIALS}));
  EXPECT_EQ(sys.runs_of({"which", "dmidecode"}), 1u);
  EXPECT_EQ(sys.runs_of({"dmidecode"}), 1u);
}

// No dmidecode on the search path and no copy of the agent's own: the values
// are empty and neither tool is tried again at the next request.
TEST(LinuxIdentity, WithoutAnyDmidecodeTheValuesAreEmptyAndNotLookedUpAgain) {
  testing::LogCapture logs;
  SharedScriptedCalls sys;
  sys.commands[{"which", "dmidecode"}] = testing::ScriptedCalls::output("", 1);
  FirmwareIdentitySource identity(sys, look_up_linux_firmware);
  for (int request = 0; request < 3; ++request) {
    EXPECT_EQ(identity.manufacturer(), "");
    EXPECT_EQ(identity.model(), "");
    EXPECT_EQ(identity.serial(), "");
    EXPECT_EQ(identity.serials_dict(), json::parse(R"({"product": null, "chassis": null, "motherboard": null})"));
  }
  EXPECT_EQ(sys.ran, (std::vector<std::vector<std::string>>{{"which", "dmidecode"}, {bundled_dmidecode_path()}}));
}

// Every request builds its headers afresh; the firmware is still read once.
TEST(LinuxIdentity, EveryRequestOfTheClientCarriesTheFirmwareHeaders) {
  testing::LogCapture logs;
  testing::TempDir home;
  SharedScriptedCalls sys;
  sys.commands[{"which", "dmidecode"}] = testing::ScriptedCalls::output("/usr/sbin/dmidecode\n");
  sys.commands[{"dmidecode"}] = testing::ScriptedCalls::output(std::string(DMI_OUTPUT));
  auto fake = std::make_unique<testing::FakeConnection>();
  testing::FakeConnection& connection = *fake;
  HoldraApiEnvironment env;
  env.app_path = home.path();
  env.identity = std::make_shared<FirmwareIdentitySource>(sys, look_up_linux_firmware);
  HoldraAPI api(std::move(fake), true, false, env);

  for (int i = 0; i < 3; ++i) api._request("GET", "/api/task-execution/");

  ASSERT_EQ(connection.requests.size(), 3u);
  for (const auto& request : connection.requests) {
    EXPECT_EQ(testing::header_value(request.headers, "Manufacturer"), "Maker Inc.");
    EXPECT_EQ(testing::header_value(request.headers, "Model"), "Model 7");
    EXPECT_EQ(testing::header_value(request.headers, "Serial"), "SN-7");
    const auto serials = decode_base64(testing::header_value(request.headers, "Serials-Dict"));
    ASSERT_TRUE(serials.has_value());
    EXPECT_EQ(json::parse(*serials), SERIALS);
  }
  EXPECT_EQ(sys.runs_of({"dmidecode"}), 1u);
}

}  // namespace
}  // namespace holdra
