// The whole Linux document: one stand-alone inventory of this machine recorded,
// then generated again from the recording alone.

#include "linux/linux_inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/recorder/remocker.h"
#include "core/base/system_calls.h"
#include "support/log_capture.h"
#include "support/replay_case.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

InventorySettings settings_for(const testing::TempDir& home, const Clock& clock, StatusSources sources) {
  InventorySettings settings;
  settings.app_path = home.path();
  settings.version = "1.2.3";
  settings.clock = &clock;
  settings.sources = std::move(sources);
  return settings;
}

std::string without_created_at(json document) {
  document.erase("created_at");
  return document.dump(4, ' ', true);
}

TEST(LinuxInventory, ARecordingOfThisMachineReplaysToTheSameDocument) {
  testing::TempDir home;
  home.write("VERSION", "1.2.3\n");
  const std::string pattern = (home / "rec").string();
  int public_ip_asked = 0;
  StatusSources host_sources{[&] {
                               ++public_ip_asked;
                               return json("203.0.113.7");
                             },
                             [] { return std::pair<std::string, std::string>{"+0100", "Europe/Madrid"}; }};
  ManualClock record_clock;
  HostSystemCalls host;
  const json recorded =
      record_linux_inventory(host, pattern, pattern + ".out", settings_for(home, record_clock, host_sources));
  EXPECT_EQ(public_ip_asked, 1);

  // The categories in the Linux order, no agent section.
  std::vector<std::string> keys;
  for (const auto& [key, value] : recorded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "platform", "hardware", "software", "operating_system",
                                             "status"}));
  EXPECT_EQ(recorded["status"]["public_ip"], "203.0.113.7");
  EXPECT_EQ(recorded["status"]["timezone"], "Europe/Madrid");

  // The .out file is the document's JSON text.
  EXPECT_EQ(json::parse(read_whole_file(pattern + ".out")), recorded);

  // udevadm ran once for all devices below the recorder, which still holds one
  // call per device, as the collectors asked.
  const json recording = json::parse(read_whole_file(linux_mock_file(pattern).string()));
  for (const auto& call : recording.at("calls")) {
    if (call.at("call") != "linux.command.run") continue;
    const json& argv = call.at("args").at(0);
    if (argv.at(0) == "udevadm") EXPECT_EQ(argv.size(), 4u) << argv.dump();
  }

  // Replay: nothing reaches the system, nothing is missing from the recording,
  // and only the creation time differs.
  testing::LogCapture logs;
  ManualClock replay_clock(record_clock.now() + std::chrono::hours(30));
  testing::UnreachableSystemCalls unreachable;
  const json replayed = replay_linux_inventory(unreachable, linux_mock_file(pattern),
                                               settings_for(home, replay_clock, StatusSources{}));
  EXPECT_EQ(without_created_at(replayed), without_created_at(recorded));
  EXPECT_NE(replayed["created_at"], recorded["created_at"]);
  EXPECT_THAT(logs.text(), Not(HasSubstr("No result found")));
  EXPECT_EQ(public_ip_asked, 1);
}

TEST(LinuxInventory, TheAgentSectionNeedsTheConfiguration) {
  testing::TempDir home;
  home.write("VERSION", "1.2.3\n");
  ManualClock clock;
  testing::UnreachableSystemCalls unreachable;
  InventorySettings settings = settings_for(home, clock, StatusSources{});
  settings.stand_alone = false;
  LinuxInventory inventory(unreachable, std::move(settings));
  EXPECT_THROW(inventory.generate(), HoldraError);
}

}  // namespace
}  // namespace holdra
