#include "linux/tool_memo.h"

#include <gtest/gtest.h>

#include "linux/dmidecode.h"
#include "linux/storage.h"
#include "scripted_calls.h"
#include "support/log_capture.h"

namespace holdra {
namespace {

TEST(ToolMemo, DeviceIndependentListingsRunOncePerCollection) {
  struct Case {
    std::vector<std::string> argv;
    bool once;
  };
  const std::vector<Case> cases = {
      {{"lsusb"}, true},
      {{"lsusb", "-v"}, false},
      {{"dmsetup", "table"}, true},
      {{"df", "-l", "--output=source,avail,target"}, true},
      {{"lsblk", "-a", "-n", "-i", "-o", "NAME"}, true},
      {{"lsblk", "-a", "-n", "-i", "-o", "NAME", "/dev/vda"}, false},
      {{"udevadm", "info", "--query=property", "--path=/sys/block/vda"}, true},
      {{"udevadm", "info", "--export-db"}, false},
      {{"blockdev", "--getsize64", "/dev/vda"}, false},
      {{"which", "dmidecode"}, true},
      {{"which", "lsusb"}, false},
      {{"dmidecode"}, true},
      {{bundled_dmidecode_path()}, true},
      {{"dmidecode", "-t", "system"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    testing::ScriptedCalls inner;
    inner.commands[c.argv] = testing::ScriptedCalls::output("out");
    LinuxToolMemo memo(inner);
    EXPECT_EQ(LinuxCalls(memo).run_command(c.argv)["stdout"], "out");
    EXPECT_EQ(LinuxCalls(memo).run_command(c.argv)["stdout"], "out");
    EXPECT_EQ(inner.ran.size(), c.once ? 1u : 2u);
  }
}

TEST(ToolMemo, AToolThatCannotStartFailsEveryCallerWithoutRunningAgain) {
  testing::ScriptedCalls inner;  // no lsusb
  LinuxToolMemo memo(inner);
  EXPECT_THROW(LinuxCalls(memo).run_command({"lsusb"}), HoldraError);
  EXPECT_THROW(LinuxCalls(memo).run_command({"lsusb"}), HoldraError);
  EXPECT_EQ(inner.ran.size(), 1u);
}

TEST(ReadStorages, ListsVirtualAndEmbeddedDisksAfterTheClassicKinds) {
  struct GlobLog : testing::ScriptedCalls {
    std::vector<std::string> patterns;
    json glob(const std::string& pattern) override {
      patterns.push_back(pattern);
      return json::array();
    }
  } sys;
  EXPECT_EQ(read_storages(sys), json::array());
  EXPECT_EQ(sys.patterns, (std::vector<std::string>{"/sys/block/sd[a-z]*", "/sys/block/nvm[a-z]*",
                                                    "/sys/block/vd[a-z]*", "/sys/block/xvd[a-z]*",
                                                    "/sys/block/mmcblk[0-9]*"}));
}

TEST(ReadStorages, AnEmmcCardIsOneDiskWithoutItsBootAndReplayProtectedAreas) {
  struct Card : testing::ScriptedCalls {
    json glob(const std::string& pattern) override {
      if (pattern != "/sys/block/mmcblk[0-9]*") return json::array();
      return json::array({"/sys/block/mmcblk0", "/sys/block/mmcblk0boot0", "/sys/block/mmcblk0boot1",
                          "/sys/block/mmcblk0rpmb", "/sys/block/mmcblk1"});
    }
  } sys;
  testing::LogCapture logs;  // nothing else answers: every record is mostly nulls
  EXPECT_EQ(read_storages(sys).size(), 2u);
  std::vector<std::string> examined;
  for (const auto& argv : sys.ran)
    if (argv.front() == "udevadm") examined.push_back(argv.back());
  EXPECT_EQ(examined, (std::vector<std::string>{"--path=/sys/block/mmcblk0", "--path=/sys/block/mmcblk1"}));
}

TEST(ReadStorages, WholeDiskNames) {
  for (const auto* whole : {"/sys/block/sda", "/sys/block/nvme0n1", "/sys/block/vdb", "/sys/block/mmcblk0",
                            "/sys/block/mmcblk12"})
    EXPECT_TRUE(is_whole_disk(whole)) << whole;
  for (const auto* part : {"/sys/block/mmcblk0boot0", "/sys/block/mmcblk0boot1", "/sys/block/mmcblk0rpmb",
                           "/sys/block/mmcblk"})
    EXPECT_FALSE(is_whole_disk(part)) << part;
}

}  // namespace
}  // namespace holdra
