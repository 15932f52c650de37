// The macOS sampler of software metering, from successive recorded samples
// (tests/data/darwin/metering_samples: the applications listing and the
// process list, three times): application names with non-ASCII characters,
// applications nested in another application's bundle (a helper, and Simulator
// inside Xcode, which the two-".app/" rule leaves out too), a zombie, an
// application found by its first argument alone.
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/metering/software_metering.h"
#include "osx/software_collector.h"
#include "support/replay_case.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

TEST(MacSoftwareSampler, EachSampleNamesTheRunningApplications) {
  testing::ReplayCase replay(testing::case_folder("darwin", "metering_samples"), ReplayOrder::Ordered);
  json samples = json::array();
  for (int i = 0; i < 3; ++i) samples.push_back(get_software_in_execution(OsxTools(replay.calls())));
  EXPECT_TRUE(testing::json_matches(samples, replay.expected()["samples"]));
}

TEST(MacSoftwareSampler, TheProducerTurnsTheSamplesIntoIntervals) {
  testing::ReplayCase replay(testing::case_folder("darwin", "metering_samples"), ReplayOrder::Ordered);
  const OsxTools tools(replay.calls());
  testing::TempDir home;
  std::filesystem::create_directories(home / "var");
  ManualClock clock;
  const MeteringContext ctx{home.path(), clock};
  RunningFlag running{true};
  SoftwareMeteringProducer producer([&] { return get_software_in_execution(tools); }, ctx, &running);
  for (int i = 0; i < 3; ++i) {
    producer.execute_metering();
    clock.advance(std::chrono::minutes(1));
  }
  std::map<std::string, std::pair<std::string, std::string>> intervals;
  for (const auto& interval : producer.get_metering())
    intervals[interval["program_name"].get<std::string>()] = {interval["start_date"], interval["end_date"]};
  const std::string nihongo = "&#26085;&#26412;&#35486;&#12456;&#12487;&#12451;&#12479;";
  // Simulator lives inside Xcode's bundle: neither it nor Xcode is counted for it.
  EXPECT_EQ(intervals.size(), 3u);
  EXPECT_EQ(intervals["Caf&#233; Notes"].first, "20231114-221320");
  EXPECT_EQ(intervals[nihongo].first, "20231114-221420");
  EXPECT_FALSE(intervals.contains("Simulator"));
  EXPECT_EQ(intervals["Xcode"].first, "20231114-221520");
  EXPECT_FALSE(intervals.contains("Xcode Helper"));
}

TEST(IsInstalledSoftwareExecuting, TheTwoAppRule) {
  struct Case {
    std::string exe, cmd, status, app;
    bool running;
  };
  const std::vector<Case> cases = {
      {"/Applications/Xcode.app/Contents/MacOS/Xcode", "/Applications/Xcode.app/Contents/MacOS/Xcode", "running",
       "/Applications/Xcode.app", true},
      {"/Applications/Xcode.app/Contents/Helpers/H.app/Contents/MacOS/H", "x", "running", "/Applications/Xcode.app",
       false},
      {"", "/Applications/Xcode.app/Contents/Helpers/H.app/Contents/MacOS/H", "running", "/Applications/Xcode.app",
       false},
      {"/Applications/Xcode.app/Contents/Helpers/H.app/Contents/MacOS/H", "x", "running",
       "/Applications/Xcode.app/Contents/Helpers/H.app", false},
      {"/usr/local/bin/tool", "/usr/local/bin/tool", "running", "/usr/local/bin", true},
      {"/Applications/Xcode.app/Contents/MacOS/Xcode", "x", "zombie", "/Applications/Xcode.app", false},
      {"/Applications/Xcode.app/Contents/MacOS/Xcode", "", "running", "/Applications/Xcode.app", true},
      {"/Applications/Other.app/Contents/MacOS/Other", "/Applications/Other.app", "sleeping",
       "/Applications/Xcode.app", false},
  };
  for (const auto& c : cases) {
    const json process = {{"exe", c.exe}, {"cmdline", json::array({c.cmd})}, {"status", c.status}};
    EXPECT_EQ(_is_installed_software_executing(process, c.app), c.running) << c.exe << " " << c.cmd << " " << c.app;
  }
  EXPECT_FALSE(_is_installed_software_executing(json{{"exe", "/a.app/x"}, {"cmdline", json::array()}, {"status", "running"}},
                                                "/a.app"));
}

TEST(XmlCharacterReferences, NonAsciiAsNumbers) {
  EXPECT_EQ(xml_character_references("Café"), "Caf&#233;");
  EXPECT_EQ(xml_character_references("a\xf0\x9f\x98\x80" "b"), "a&#128512;b");
  EXPECT_EQ(xml_character_references("plain & simple"), "plain & simple");
  EXPECT_EQ(xml_character_references("\xff"), "&#255;");
}

}  // namespace
}  // namespace holdra
