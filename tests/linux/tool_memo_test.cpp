#include "linux/tool_memo.h"

#include <gtest/gtest.h>

#include "linux/dmidecode.h"
#include "linux/storage.h"
#include "scripted_calls.h"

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
      {{"df", "--output=source,avail,target"}, true},
      {{"lsblk", "-a", "-n", "-i", "-o", "NAME"}, true},
      {{"lsblk", "-a", "-n", "-i", "-o", "NAME", "/dev/vda"}, false},
      {{"udevadm", "info", "--query=property", "--path=/sys/block/vda"}, false},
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
    ToolMemo memo(inner);
    EXPECT_EQ(LinuxCalls(memo).run_command(c.argv)["stdout"], "out");
    EXPECT_EQ(LinuxCalls(memo).run_command(c.argv)["stdout"], "out");
    EXPECT_EQ(inner.ran.size(), c.once ? 1u : 2u);
  }
}

TEST(ToolMemo, AToolThatCannotStartFailsEveryCallerWithoutRunningAgain) {
  testing::ScriptedCalls inner;  // no lsusb
  ToolMemo memo(inner);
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

}  // namespace
}  // namespace holdra
