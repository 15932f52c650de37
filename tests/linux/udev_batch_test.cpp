#include "linux/udev_batch.h"

#include <gtest/gtest.h>

#include "linux/udev.h"
#include "scripted_calls.h"

namespace holdra {
namespace {

const std::string kEth0 = "DEVPATH=/devices/pci0000:00/0000:00:03.0/virtio2/net/eth0\nINTERFACE=eth0\n";
const std::string kLo = "DEVPATH=/devices/virtual/net/lo\nINTERFACE=lo\n";
const std::string kVda = "DEVPATH=/devices/pci0000:00/0000:00:02.0/virtio1/block/vda\nDEVNAME=/dev/vda\n";

TEST(SplitUdevadmProperties, EachDeviceGetsItsOwnLinesOrNoneDoes) {
  using Split = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> paths;
    Split expected;
  };
  const std::vector<Case> cases = {
      {"in the order named", kEth0 + kLo + kVda, {"/sys/class/net/eth0", "/sys/class/net/lo", "/sys/block/vda"},
       {{"/sys/class/net/eth0", kEth0}, {"/sys/class/net/lo", kLo}, {"/sys/block/vda", kVda}}},
      {"last line without a newline", kEth0 + "DEVPATH=/devices/virtual/net/lo", {"/sys/class/net/eth0", "/sys/class/net/lo"},
       {{"/sys/class/net/eth0", kEth0}, {"/sys/class/net/lo", "DEVPATH=/devices/virtual/net/lo"}}},
      {"one device answered for two (a udevadm that takes one)", kEth0, {"/sys/class/net/eth0", "/sys/class/net/lo"}, {}},
      {"another order", kLo + kEth0, {"/sys/class/net/eth0", "/sys/class/net/lo"}, {}},
      {"a name that only ends like the device's", "DEVPATH=/devices/virtual/net/veth0\n", {"/sys/class/net/eth0"}, {}},
      {"text before the first device", "Unknown device\n" + kEth0, {"/sys/class/net/eth0"}, {}},
      {"nothing", "", {"/sys/class/net/eth0"}, {}},
      {"the same device twice", kEth0 + kEth0, {"/sys/class/net/eth0", "/sys/class/net/eth0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_udevadm_properties(c.output, c.paths), c.expected);
  }
}

std::vector<std::string> property_query(const std::string& path) {
  return {"udevadm", "info", "--query=property", "--path=" + path};
}

struct Machine : testing::ScriptedCalls {
  Machine() {
    globs["/sys/class/net/*"] = json::array({"/sys/class/net/eth0", "/sys/class/net/lo"});
    globs["/sys/block/*"] = json::array({"/sys/block/vda"});
    commands[property_query("/sys/class/net/eth0")] = output(kEth0);
    commands[property_query("/sys/class/net/lo")] = output(kLo);
    commands[property_query("/sys/block/vda")] = output(kVda);
    commands[property_query("/sys/class/sound/card0")] = output("DEVPATH=/x/card0\n");
  }
  static std::vector<std::string> all() {
    return {"udevadm", "info", "--query=property", "--path=/sys/class/net/eth0", "--path=/sys/class/net/lo",
            "--path=/sys/block/vda"};
  }
};

TEST(UdevBatch, OneRunAnswersEveryInterfaceAndDiskAsItsOwnRunWould) {
  Machine inner;
  inner.commands[Machine::all()] = testing::ScriptedCalls::output(kEth0 + kLo + kVda);
  UdevBatch batch(inner);
  for (const char* path : {"/sys/block/vda", "/sys/class/net/eth0", "/sys/class/net/lo"})
    EXPECT_EQ(LinuxCalls(batch).run_command(property_query(path)), LinuxCalls(inner).run_command(property_query(path)))
        << path;
  inner.ran.clear();
  EXPECT_EQ(LinuxCalls(batch).run_command(property_query("/sys/class/net/eth0"))["stdout"], kEth0);
  EXPECT_TRUE(inner.ran.empty());
}

TEST(UdevBatch, EachCallRunsOnItsOwnWhenTheBatchDoesNotAnswerAsSingleRunsWould) {
  struct Case {
    const char* name;
    std::optional<json> batch_answer;  // nullopt: udevadm cannot be started that way
  };
  const std::vector<Case> cases = {
      {"cannot start", std::nullopt},
      {"fails", testing::ScriptedCalls::output(kEth0, 1)},
      {"warns", json{{"exit_code", 0}, {"stdout", kEth0 + kLo + kVda}, {"stderr", "warning\n"}}},
      {"answers for the first device only", testing::ScriptedCalls::output(kEth0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine inner;
    if (c.batch_answer) inner.commands[Machine::all()] = *c.batch_answer;
    UdevBatch batch(inner);
    EXPECT_EQ(LinuxCalls(batch).run_command(property_query("/sys/class/net/eth0"))["stdout"], kEth0);
    EXPECT_EQ(LinuxCalls(batch).run_command(property_query("/sys/block/vda"))["stdout"], kVda);
    EXPECT_EQ(inner.ran, (std::vector<std::vector<std::string>>{Machine::all(), property_query("/sys/class/net/eth0"),
                                                                property_query("/sys/block/vda")}));
  }
}

TEST(UdevBatch, OtherDevicesAndToolsPassStraightThrough) {
  Machine inner;
  inner.commands[{"lsusb"}] = testing::ScriptedCalls::output("usb");
  UdevBatch batch(inner);
  EXPECT_EQ(LinuxCalls(batch).run_command({"lsusb"})["stdout"], "usb");
  EXPECT_EQ(LinuxCalls(batch).run_command(property_query("/sys/class/sound/card0"))["stdout"], "DEVPATH=/x/card0\n");
  EXPECT_EQ(inner.ran, (std::vector<std::vector<std::string>>{{"lsusb"}, property_query("/sys/class/sound/card0")}));
}

}  // namespace
}  // namespace holdra
