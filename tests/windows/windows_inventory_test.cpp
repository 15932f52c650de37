// The complete Windows document of the recorded computers: the four categories
// in their order, each equal to its expected file, with the metering results
// the background producers left in var/ (metering_files: var/ and the
// software category's metering keys they give, expected.json); WMI down; and a
// --remocker run into three record files whose replay gives the same document.

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/base/json_file.h"
#include "core/base/value_guard.h"
#include "support/log_capture.h"
#include "support/replay_case.h"
#include "support/temp_dir.h"
#include "windows/windows_agent.h"
#include "windows/windows_recording.h"

namespace holdra {
namespace {

using ::testing::HasSubstr;
using testing::case_folder;
using testing::json_matches;
using testing::read_json_fixture;
using testing::ReplayCase;
using testing::TempDir;

const char* const METERING_KEYS[] = {"data_status", "metering", "resource_metering", "updates", "updates_sources"};

StatusSources fixed_sources() {
  return StatusSources{[] { return json("203.0.113.7"); },
                       [] { return std::pair<std::string, std::string>("+0100", "Europe/Madrid"); }};
}

// An installation whose var/ holds what the metering producers left.
struct MeteredHome {
  MeteredHome() {
    std::filesystem::create_directories(home / "var");
    for (const auto& entry : std::filesystem::directory_iterator(case_folder("windows", "metering_files") / "var"))
      std::filesystem::copy_file(entry.path(), home / "var" / entry.path().filename());
  }
  InventorySettings settings() {
    InventorySettings s;
    s.app_path = home.path();
    s.version = "1.0.0";
    s.stand_alone = true;
    s.clock = &clock;
    s.sources = fixed_sources();
    return s;
  }
  TempDir home;
  ManualClock clock;  // 2023-11-14 22:13:20 UTC
};

json without(json map, const char* const (&keys)[5]) {
  for (const char* key : keys) map.erase(key);
  return map;
}

json only(const json& map, const char* const (&keys)[5]) {
  json out = json::object();
  for (const char* key : keys) out[key] = map.value(key, json());
  return out;
}

class WindowsDocumentCases : public ::testing::TestWithParam<std::string> {};

TEST_P(WindowsDocumentCases, FourCategoriesEachEqualToItsExpectedFile) {
  ReplayCase replay(case_folder("windows", GetParam()));
  MeteredHome metered;
  WindowsInventory inventory(replay.calls(), metered.settings(), &metered.clock);
  const json document = inventory.generate().document();
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "platform", "hardware", "status", "software",
                                            "operating_system"}));
  EXPECT_EQ(document["created_at"], "20231114-221320");
  EXPECT_EQ(document["platform"], "windows");
  EXPECT_TRUE(json_matches(document["hardware"], replay.expected()));
  EXPECT_TRUE(json_matches(document["status"], read_json_fixture(replay.folder() / "expected_status.json")));
  EXPECT_TRUE(json_matches(without(document["software"], METERING_KEYS),
                           without(read_json_fixture(replay.folder() / "expected_software.json"), METERING_KEYS)));
  EXPECT_TRUE(json_matches(only(document["software"], METERING_KEYS),
                           read_json_fixture(case_folder("windows", "metering_files") / "expected.json")));
  EXPECT_TRUE(json_matches(document["operating_system"], read_json_fixture(replay.folder() / "expected_os.json")));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WindowsDocumentCases, ::testing::Values("hw_laptop", "hw_server_vm"),
                         [](const auto& info) { return info.param; });

TEST(WindowsDocument, WmiNotWorkingFailsBeforeAnyCollector) {
  testing::LogCapture logs;
  ReplayCase replay(case_folder("windows", "wmi_down"));
  MeteredHome metered;
  WindowsInventory inventory(replay.calls(), metered.settings(), &metered.clock);
  try {
    inventory.generate();
    ADD_FAILURE() << "no WMIexception";
  } catch (const WMIexception& e) {
    EXPECT_STREQ(e.what(), "WMI is not working.");
  }
  EXPECT_THAT(logs.text(), HasSubstr("Could not get system info: WMI is not working."));
}

// An installation without metering files: the service's document waits for
// the updates file its thread will write; a one-shot command without a running
// service takes what is there at once.
TEST(WindowsDocument, TheUpdatesFileIsWaitedForOnlyWhileAProducerRuns) {
  testing::LogCapture logs;
  for (const bool producers_running : {true, false}) {
    SCOPED_TRACE(producers_running);
    ReplayCase replay(case_folder("windows", "hw_laptop"));
    TempDir home;
    ManualClock clock;
    ManualClock waits;
    InventorySettings settings;
    settings.app_path = home.path();
    settings.stand_alone = true;
    settings.clock = &clock;
    settings.sources = fixed_sources();
    settings.metering_producers_running = producers_running;
    WindowsInventory inventory(replay.calls(), settings, &waits);
    const json software = inventory.generate().document()["software"];
    EXPECT_EQ(software["updates"], json::array());
    EXPECT_EQ(software["metering"], json::array());
    EXPECT_EQ(waits.sleeps().size(), producers_running ? 5u : 0u);
  }
}

// Recording a replay of hw_laptop (as if it were the computer) writes the three
// layer files and the document; replaying those files gives the same document
// but its time stamp.
TEST(WindowsRemocker, ThreeRecordFilesReplayToTheSameDocument) {
  ReplayCase source(case_folder("windows", "hw_laptop"));
  MeteredHome recorded_home;
  TempDir out;
  const std::string pattern = (out / "laptop").string();
  const json recorded = record_windows_inventory(source.calls(), pattern, out / "laptop.out", recorded_home.settings());
  for (const char* name : {"laptop_pywmi.mock", "laptop_winreg.mock", "laptop_windows.mock", "laptop.out"})
    EXPECT_TRUE(std::filesystem::is_regular_file(out / name)) << name;
  EXPECT_EQ(json::parse(read_whole_file(out / "laptop.out")), recorded);
  const auto layer_calls = [&](const char* name) {
    std::set<std::string> prefixes;
    const json record = json::parse(read_whole_file(out / name));
    for (const auto& call : record["calls"]) {
      const std::string full = call["call"];
      prefixes.insert(full.substr(0, full.find('.', full.find('.') + 1)));
    }
    return prefixes;
  };
  EXPECT_EQ(layer_calls("laptop_pywmi.mock"), std::set<std::string>{"windows.wmi"});
  EXPECT_EQ(layer_calls("laptop_winreg.mock"), std::set<std::string>{"windows.registry"});
  EXPECT_FALSE(layer_calls("laptop_windows.mock").contains("windows.wmi"));
  EXPECT_FALSE(layer_calls("laptop_windows.mock").contains("windows.registry"));

  testing::UnreachableSystemCalls unreachable;
  WindowsRecordings replayed(unreachable);
  replayed.replay_from(pattern);
  MeteredHome replay_home;
  replay_home.clock.advance(std::chrono::hours(1));
  InventorySettings settings = replay_home.settings();
  StatusSources never_asked{[]() -> json { throw ReplayError("public address asked"); },
                            []() -> std::pair<std::string, std::string> { throw ReplayError("time zone asked"); }};
  settings.sources = recorded_status_sources(std::move(never_asked), replayed.points());
  WindowsInventory inventory(replayed, std::move(settings), &replay_home.clock);
  json replayed_document = inventory.generate().document();
  EXPECT_EQ(replayed_document["created_at"], "20231114-231320");
  replayed_document["created_at"] = recorded["created_at"];
  EXPECT_TRUE(json_matches(replayed_document, recorded));
}

}  // namespace
}  // namespace holdra
