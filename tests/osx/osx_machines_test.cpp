// Macs made of raw tool outputs (tests/data/darwin/mac_*/raw/, see raw_machine.h):
//   mac_intel_macbook   an Intel notebook: processor speed, nested memory slots, a SATA disk,
//                       a battery, 4 KiB pages, en0 is its Wi-Fi
//   mac_apple_silicon   an Apple-silicon desktop: no processor speed, a flat memory listing,
//                       an NVMe disk, 16 KiB pages; the route lookup fails, two default routes
//   mac_compat_big_sur  the Intel notebook on a system that reports the compatibility version
//                       10.16 (the real one comes from SystemVersion.plist, and the tools run
//                       after it get SYSTEM_VERSION_COMPAT=0), a second disk (NVMe, with a
//                       description), Core Storage with FileVault, a volume that diskutil
//                       alone describes as encrypted without FileVault, one it does not know
// Each machine is collected with its filter programs run for real over the raw outputs
// (awk as original-awk) and recorded; the document must be expected.json and the recording
// the case's calls.json, which then replays to the same document without any program.
//
// After a deliberate change to the collectors or to a raw machine, write the recordings and
// documents again and review the difference before committing:
//   HOLDRA_REGENERATE_DARWIN_RECORDINGS=1 build/tests/test_osx --gtest_filter='RawMachines*'
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/base/host_files.h"
#include "core/base/json_file.h"
#include "core/recorder/recorded_system_calls.h"
#include "core/recorder/remocker.h"
#include "core/base/clock.h"
#include "osx/osx_inventory.h"
#include "osx/osx_tools.h"
#include "raw_machine.h"
#include "support/replay_case.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using testing::case_folder;

// The stand-alone document of the machine at 2023-11-14 22:13:20 UTC (without
// its creation time), the agent installed in a scratch folder that holds the
// machine's metering files (raw/install/var/).
json collect_document(SystemCalls& sys, const std::filesystem::path& folder, ToolEnvironment& environment) {
  testing::TempDir home;
  home.write("VERSION", "1.2.3\n");
  // The agent's own program entry is dated by its VERSION file.
  std::filesystem::last_write_time(home / "VERSION", std::filesystem::file_time_type::clock::from_sys(
                                                         std::chrono::sys_seconds(std::chrono::sys_days{std::chrono::year{2023} / 11 / 1})));
  if (std::filesystem::exists(folder / "raw" / "install"))
    std::filesystem::copy(folder / "raw" / "install", home.path(), std::filesystem::copy_options::recursive);
  ManualClock clock;
  InventorySettings settings;
  settings.app_path = home.path();
  settings.version = "1.2.3";
  settings.stand_alone = true;
  settings.clock = &clock;
  settings.sources = StatusSources{[] { return json("203.0.113.7"); },
                                   [] { return std::pair<std::string, std::string>("+0100", "Europe/Madrid"); }};
  OSXInventory inventory(sys, std::move(settings), false, environment);
  json document = inventory.generate().document();
  document.erase("created_at");
  return document;
}

bool regenerating() {
  const char* value = std::getenv("HOLDRA_REGENERATE_DARWIN_RECORDINGS");
  return value != nullptr && std::string_view(value) == "1";
}

class RawMachines : public ::testing::TestWithParam<std::string> {};

TEST_P(RawMachines, FiltersOverTheRawOutputsGiveTheExpectedDocumentAndRecording) {
  const auto folder = case_folder("darwin", GetParam());
  testing::RawMachine machine(folder / "raw");
  OsxToolMemo memo(machine);
  testing::TempDir temp;
  RemockerCfg cfg;
  cfg.set_record_to(temp.path() / "calls.json");
  cfg.set_platform("darwin");
  RecordedSystemCalls recorded(memo, cfg);
  ToolEnvironment environment;
  const json document = collect_document(recorded, folder, environment);
  cfg.flush_record();
  EXPECT_EQ(machine.unanswered(), std::vector<std::string>{});
  const std::string recording = read_whole_file(temp.path() / "calls.json");
  if (regenerating()) {
    write_file_atomically(folder / "calls.json", recording);
    write_file_atomically(folder / "expected.json", document.dump(1) + "\n");
    GTEST_SKIP() << "written " << folder;
  }
  EXPECT_TRUE(testing::json_matches(document, testing::read_json_fixture(folder / "expected.json")));
  EXPECT_TRUE(testing::json_matches(json::parse(recording), json::parse(read_whole_file(folder / "calls.json"))))
      << "the recording differs from calls.json";
}

TEST_P(RawMachines, TheRecordingReplaysToTheSameDocument) {
  ToolEnvironment environment;
  EXPECT_TRUE(testing::collector_matches_case(
      case_folder("darwin", GetParam()),
      [&](SystemCalls& sys) { return collect_document(sys, case_folder("darwin", GetParam()), environment); }));
}

INSTANTIATE_TEST_SUITE_P(Recorded, RawMachines, ::testing::ValuesIn(testing::case_names("darwin", "mac_")));

}  // namespace
}  // namespace holdra
