// The Windows software category, replayed from the recorded computers of the
// hardware cases (their expected_software.json):
//   hw_laptop     programs from InstallProperties, Uninstall, Wow6432Node and two user hives (one
//                 program installed for both users); startup rows from "Common Startup", HKU and
//                 HKLM; the service manager lists one service WMI does not; a connection whose
//                 process has ended
//   hw_server_vm  a damaged InstallDate, a missing Wow6432Node key, WMI and the service manager
//                 listing the same services; no startup programs, no connections
// and the pure steps with tables.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/base/json_file.h"
#include "support/log_capture.h"
#include "support/replay_case.h"
#include "support/scripted_windows.h"
#include "support/temp_dir.h"
#include "windows/software_collector.h"

namespace holdra {
namespace {

using ::testing::HasSubstr;
using testing::case_folder;
using testing::json_matches;
using testing::read_json_fixture;
using testing::ReplayCase;
using testing::ScriptedWindows;
using testing::TempDir;

class WindowsSoftwareCases : public ::testing::TestWithParam<std::string> {};

TEST_P(WindowsSoftwareCases, ReplayToTheExpectedCategory) {
  ReplayCase replay(case_folder("windows", GetParam()), ReplayOrder::Ordered);
  TempDir home;
  ManualClock clock;
  WindowsSoftwareCollector collector(replay.calls(), MeteringContext{home.path(), clock, nullptr});
  EXPECT_TRUE(json_matches(collector.all(), read_json_fixture(replay.folder() / "expected_software.json")))
      << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WindowsSoftwareCases, ::testing::Values("hw_laptop", "hw_server_vm"),
                         [](const auto& info) { return info.param; });

struct InstallDateCase {
  json value;
  json expected;
};

// The first eight characters read as year, month and day; a month or a day may
// have one digit (and a day a leading blank), tried two digits first.
TEST(InstallDate, FirstEightCharactersAsADate) {
  const std::vector<InstallDateCase> cases = {
      {"20230415", "2023-04-15"},
      {"20230415123000", "2023-04-15"},  // only the first eight count
      {"2023415", "2023-04-15"},         // one-digit month
      {"2023045", "2023-04-05"},         // one-digit day
      {"202345", "2023-04-05"},          // both
      {"202311", "2023-01-01"},          // "11" leaves no day: month 1, day 1
      {"2023111", "2023-11-01"},
      {"2023 4 5", ""},                  // a blank before the month does not read
      {"202304 5", "2023-04-05"},        // a day may be written with a leading blank
      {"20230231", ""},                  // no such day
      {"20240229", "2024-02-29"},
      {"20230229", ""},
      {"4/15/2023", ""},
      {"2023-04-15", ""},
      {"2023", ""},
      {"", ""},
      {"abcdefgh", ""},
      {20230415, nullptr},  // not text: missing
      {nullptr, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_install_date(c.value), c.expected) << c.value.dump();
}

TEST(Programs, EntriesWithoutDisplayNameAreDroppedAndNonTextCountsAsMissing) {
  const json without_name = {{"values", {{"Publisher", "Acme"}}}, {"user_sid", "SYSTEM"}};
  EXPECT_TRUE(program_of(without_name).is_null());
  EXPECT_TRUE(program_of(json{{"values", {{"DisplayName", 5}}}}).is_null());
  EXPECT_TRUE(program_of(json{{"values", {{"DisplayName", ""}}}}).is_null());
  const json program = program_of(json{{"values",
                                        {{"DisplayName", "Tool"},
                                         {"DisplayVersion", 7},
                                         {"Publisher", 3},
                                         {"InstallDate", nullptr},
                                         {"DisplayIcon", "C:\\tool.exe"}}},
                                       {"path", "SOFTWARE\\x"},
                                       {"user_sid", "SYSTEM"},
                                       {"source", "HKEY_LOCAL_MACHINE"}});
  EXPECT_EQ(program["version"], "");
  EXPECT_TRUE(program["manufacturer"].is_null());
  EXPECT_TRUE(program["install_date"].is_null());
  EXPECT_EQ(program["other_install_path"], (json{{"DisplayIcon", "C:\\tool.exe"}, {"Inno Setup: App Path", nullptr}}));
}

json service(const std::string& name, const json& path, const json& pid) {
  return json{{"name", name}, {"path", path}, {"pid", pid}};
}

struct MergeCase {
  std::string name;
  json wmi;
  json manager;
  json expected;
};

TEST(ServiceMerge, WmiFirstThenWhatOnlyTheServiceManagerShows) {
  const json a = service("A", "a.exe", 10);
  const json b = service("B", "b.exe", 20);
  const std::vector<MergeCase> cases = {
      {"both empty", json::array(), json::array(), json::array()},
      {"manager only", json::array(), json::array({a}), json::array({a})},
      {"wmi only", json::array({a}), json::array(), json::array({a})},
      {"same names in the same order", json::array({a, b}),
       json::array({service("A", "other", 1), service("B", "other", 2)}), json::array({a, b})},
      {"one more in the manager", json::array({a}), json::array({service("A", "a.exe", 10), b}), json::array({a, b})},
      {"same name and path", json::array({a, b}), json::array({b, service("A", "a.exe", 99), a}), json::array({a, b})},
      {"same name and process", json::array({a, b}), json::array({b, service("A", "moved.exe", 10), a}),
       json::array({a, b})},
      {"same name, other path and process", json::array({a, b}),
       json::array({b, a, service("A", "moved.exe", 11)}), json::array({a, b, service("A", "moved.exe", 11)})},
      {"a missing process counts as 0", json::array({service("S", "s.exe", 0), b}),
       json::array({service("S", "t.exe", nullptr), b, a}), json::array({service("S", "s.exe", 0), b, a})},
      {"an appended entry counts as shown", json::array({a, b}),
       json::array({service("C", "c.exe", 5), service("C", "c.exe", 6)}),
       json::array({a, b, service("C", "c.exe", 5)})},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_services(c.wmi, c.manager), c.expected) << c.name;
}

TEST(Startup, AnUnreadableApprovalGivesNullValues) {
  ScriptedWindows win;
  win.wmi_class("Win32_StartupCommand", {{{"Caption", "Tool"},
                                          {"Name", "Tool"},
                                          {"Location", "HKU\\S-1-5-21-9\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
                                          {"UserSID", "S-1-5-21-9"}}});
  win.on("registry.open", [](const json&, const json&) -> json { throw HoldraError("Access is denied."); });
  TempDir home;
  ManualClock clock;
  WindowsSoftwareCollector collector(win, MeteringContext{home.path(), clock, nullptr});
  collector.inv_startup_programs();
  ASSERT_EQ(collector.data()["startup_programs"].size(), 1u);
  const json& row = collector.data()["startup_programs"][0];
  EXPECT_EQ(row["location"], "HKU\\S-1-5-21-9\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_TRUE(row["enabled"].is_null());
  EXPECT_TRUE(row["raw_status"].is_null());
}

TEST(Services, FailuresGiveEmptyLists) {
  ScriptedWindows win;
  win.wmi_class("Win32_Service", json::array());
  win.on("service.list", [](const json&, const json&) -> json { throw HoldraError("Access is denied."); });
  win.on("net.connections", [](const json&, const json&) -> json { throw HoldraError("The table is gone."); });
  win.on("service.info", [](const json&, const json&) -> json { throw HoldraError("The service does not exist."); });
  const WindowsServices services(win);
  EXPECT_EQ(services.get_all_services(), json::array());
  EXPECT_EQ(services.get_netstat(), json::array());
  EXPECT_EQ(services.get_service_info("Tavrin-Ostrel-Agent"), json::object());
}

json connection(std::int64_t port, json pid) {
  return {{"protocol", "tcp"}, {"local_address", "::1"}, {"local_port", port}, {"remote_address", "::1"},
          {"remote_port", 50000},  {"state", "time_wait"},     {"pid", std::move(pid)}};
}

TEST(Netstat, OneProcessSnapshotNamesEveryConnection) {
  ScriptedWindows win;
  win.on("net.connections", [](const json&, const json&) {
    return json::array({connection(8080, 7), connection(8081, 42), connection(8082, 7), connection(8083, nullptr)});
  });
  win.on("process.names", [](const json&, const json&) {
    return json::parse(R"([{"pid": 0, "name": "[System Process]"}, {"pid": 7, "name": "server.exe"}])");
  });
  testing::LogCapture log;
  const json rows = WindowsServices(win).get_netstat();
  json executables = json::array();
  for (const auto& row : rows) executables.push_back(row["executable"]);
  EXPECT_EQ(executables, json::parse(R"(["server.exe", null, "server.exe", null])"));
  EXPECT_EQ(rows[1], json::parse(R"({"protocol": null, "local_address": "::1", "foreign_address": "::1",
      "state": "time_wait", "port": 8081, "process_id": 42, "executable": null})"));
  // A process that ended since the connection table was read.
  EXPECT_THAT(log.text(), HasSubstr("No process with pid 42"));
  const auto snapshots = std::count_if(win.calls.begin(), win.calls.end(),
                                       [](const auto& call) { return call.operation == "process.names"; });
  EXPECT_EQ(snapshots, 1);
}

TEST(Netstat, NoSnapshotLeavesTheNamesNull) {
  ScriptedWindows win;
  win.on("net.connections", [](const json&, const json&) { return json::array({connection(8080, 7)}); });
  win.on("process.names", [](const json&, const json&) -> json { throw HoldraError("Access is denied."); });
  testing::LogCapture log;
  EXPECT_EQ(WindowsServices(win).get_netstat().at(0)["executable"], nullptr);
  EXPECT_THAT(log.text(), HasSubstr("Cannot list the processes: Access is denied."));
}

TEST(Metering, TheStoredResultsAreRead) {
  TempDir home;
  ManualClock clock;
  std::filesystem::create_directories(home / "var");
  write_json_file(home / "var/last_updates.json",
                  json{{"last_metering", "20231114-200000"},
                       {"updates", json::array({{{"title", "KB5031356"}}})},
                       {"updates_sources", {{"wua", true}}}});
  ScriptedWindows win;
  WindowsSoftwareCollector collector(win, MeteringContext{home.path(), clock, nullptr});
  collector.inv_updates();
  collector.inv_data_status();
  EXPECT_EQ(collector.data()["updates"], json::array({{{"title", "KB5031356"}}}));
  EXPECT_EQ(collector.data()["updates_sources"], (json{{"wua", true}}));
  EXPECT_EQ(collector.data()["data_status"]["updates_metering"], "20231114-200000");
  EXPECT_TRUE(win.calls.empty());
}

}  // namespace
}  // namespace holdra
