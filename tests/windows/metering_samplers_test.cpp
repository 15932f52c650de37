// The Windows samplers of background metering over scripted answers: the
// four update sources merged, and the load of processor, disk and memory.
// (Wine has no Windows Update Agent: its sources are only tested this way.)

#include "windows/metering_samplers.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/registry_tree.h"
#include "support/scripted_windows.h"

namespace holdra {
namespace {

TEST(DashedDate, Table) {
  struct Case {
    json in;
    const char* out;
  };
  for (const Case& c : {Case{"20231011", "2023-10-11"}, Case{"20231011-235959", "2023-10-11"}, Case{"2023101", ""},
                        Case{"2023-10-11", ""}, Case{"20231311", ""}, Case{"20231000", ""}, Case{"2023101A", ""},
                        Case{20231011, ""}, Case{nullptr, ""}, Case{"", ""}})
    EXPECT_EQ(dashed_date(c.in), c.out) << c.in;
}

const json SEARCH = json::array(
    {json{{"Title", "Cumulative Update (KB5031356)"},
          {"Installed", false},
          {"KBArticleIDs", json::array({"KB5031356", "KB5031357"})},
          {"Present", true},
          {"RebootRequired", true}},
     json{{"Title", "Defender definitions"}, {"Installed", nullptr}, {"KBArticleIDs", json::array()}},
     json{{"Title", ""}, {"Installed", true}}});
const json HISTORY =
    json::array({json{{"HResult", 0}, {"Title", "Servicing stack"}, {"Installed", true}, {"InstallDate", "20231012-080000"}},
                 json{{"HResult", -2145116140}, {"Title", nullptr}, {"InstallDate", nullptr}}});
// WMI texts may end in blanks: the composed name has none before its dash.
const json FIXES{{"KB5031356", {{"InstalledOn", "10/11/2023"}, {"Description", "Security Update  "}}},
                 {"KB890830", {{"InstalledOn", nullptr}, {"Description", "Update"}}}};
const json PATCHES = json::array({json{{"values", {{"DisplayName", "Office patch"}, {"Installed", "20230901"}}}},
                                  json{{"values", {{"DisplayName", "Old patch"}, {"Installed", "sometime"}}}},
                                  json{{"values", {{"DisplayName", nullptr}, {"Installed", "20230901"}}}}});

TEST(MergeUpdateSources, OneEntryPerSourceInTheSourcesOrder) {
  const auto [entries, sources] = merge_update_sources(SEARCH, HISTORY, FIXES, PATCHES);
  const json expected = json::parse(R"json([
    {"name": "Cumulative Update (KB5031356)", "version": "KB5031356", "manufacturer": "Microsoft",
     "is_installed": true, "reboot_required": true, "install_date": "",
     "kb_list": ["KB5031356", "KB5031357"], "source": "WUAPI"},
    {"name": "Defender definitions", "version": null, "manufacturer": "Microsoft", "is_installed": false,
     "reboot_required": false, "install_date": "", "kb_list": [], "source": "WUAPI"},
    {"name": "Servicing stack", "version": "", "manufacturer": "Microsoft", "is_installed": true,
     "reboot_required": false, "install_code": 0, "install_date": "2023-10-12", "source": "WUAPI-History"},
    {"name": null, "version": "", "manufacturer": "Microsoft", "is_installed": true,
     "reboot_required": false, "install_code": -2145116140, "install_date": "", "source": "WUAPI-History"},
    {"name": "Security Update - KB5031356", "version": "KB5031356", "manufacturer": "Microsoft",
     "is_installed": true, "reboot_required": false, "install_date": "10/11/2023", "source": "quickfix_engineering"},
    {"name": "Update - KB890830", "version": "KB890830", "manufacturer": "Microsoft",
     "is_installed": true, "reboot_required": false, "install_date": "", "source": "quickfix_engineering"},
    {"name": "Office patch", "version": null, "manufacturer": null, "is_installed": true,
     "reboot_required": false, "install_date": "2023-09-01", "source": "registry"},
    {"name": "Old patch", "version": null, "manufacturer": null, "is_installed": true,
     "reboot_required": false, "install_date": "", "source": "registry"}])json");
  EXPECT_EQ(entries, expected);
  // Key order as stored, entry by entry.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(entries[i].dump(), expected[i].dump()) << i;
  EXPECT_EQ(sources, (json{{"WUAPI", true}, {"WUAPI-History", true}, {"quickfix_engineering", true}, {"registry", true}}));
}

TEST(MergeUpdateSources, AFailedSearchLeavesTheOtherSources) {
  const auto [entries, sources] = merge_update_sources(nullptr, HISTORY, json::object(), json::array());
  EXPECT_EQ(sources, (json{{"WUAPI", false}, {"WUAPI-History", true}, {"quickfix_engineering", true}, {"registry", true}}));
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) EXPECT_EQ(entry["source"], "WUAPI-History");
}

TEST(QuickFixesById, SkipsRecordsWithoutAnId) {
  const json records = json::array({json{{"Description", "Update"}, {"HotFixID", "KB1"}, {"InstalledOn", "1/2/2024"}},
                                    json{{"Description", "Update"}, {"HotFixID", ""}}, json{{"Description", "x"}}, 7});
  EXPECT_EQ(quick_fixes_by_id(records), (json{{"KB1", {{"InstalledOn", "1/2/2024"}, {"Description", "Update"}}}}));
}

// A computer whose registry is a tree and whose other answers are scripted.
class UpdatesComputer : public testing::ScriptedWindows {
 public:
  explicit UpdatesComputer(const json& registry) : tree_(registry) {
    for (const char* op : {"registry.open", "registry.subkeys", "registry.values"})
      on(op, [this, op](const json& args, const json& kwargs) { return tree_.call(op, args, kwargs); });
  }

 private:
  testing::RegistryTree tree_;
};

TEST(WindowsUpdatesSampler, MergesTheFourSources) {
  testing::LogCapture logs;
  const std::string patches =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\"
      "ABC\\Patches\\P1\\0";
  UpdatesComputer win(json{{patches, {{"DisplayName", {{"type", "REG_SZ"}, {"value", "Office patch"}}},
                                      {"Installed", {{"type", "REG_SZ"}, {"value", "20230901"}}}}}});
  win.wmi_class("Win32_QuickFixEngineering",
                json::array({json{{"Description", "Security Update"}, {"HotFixID", "KB5031356"}, {"InstalledOn", "10/11/2023"}}}));
  win.on("wua.search", [](const json&, const json&) { return SEARCH; });
  win.on("wua.history", [](const json&, const json&) -> json { throw HoldraError("history unavailable"); });
  const auto [entries, sources] = get_updates(win);
  EXPECT_EQ(sources, (json{{"WUAPI", true}, {"WUAPI-History", false}, {"quickfix_engineering", true}, {"registry", true}}));
  std::vector<std::string> seen;
  for (const auto& entry : entries) seen.push_back(entry["source"].get<std::string>() + ":" + entry["name"].dump());
  EXPECT_EQ(seen, (std::vector<std::string>{"WUAPI:\"Cumulative Update (KB5031356)\"", "WUAPI:\"Defender definitions\"",
                                            "quickfix_engineering:\"Security Update - KB5031356\"",
                                            "registry:\"Office patch\""}));
  EXPECT_NE(logs.text().find("Full raw updates:4"), std::string::npos);
}

TEST(WindowsResourceSampler, LoadOfProcessorDiskAndMemory) {
  testing::LogCapture logs;
  testing::ScriptedWindows win;
  win.wmi_class("Win32_Processor", json::array({json{{"LoadPercentage", 30}}, json{{"LoadPercentage", 0}}}));
  win.wmi_class("Win32_PerfFormattedData_PerfDisk_PhysicalDisk",
                json::array({json{{"Name", "0 C:"}, {"PercentIdleTime", "10"}}, json{{"Name", "_Total"}, {"PercentIdleTime", "250"}}}));
  win.wmi_class("Win32_OperatingSystem",
                json::array({json{{"TotalVisibleMemorySize", "8000"}, {"FreePhysicalMemory", "2000"}}}));
  EXPECT_EQ(get_resource_utilization(win), (json{{"cpu", 15.0}, {"disk", nullptr}, {"ram", 75.0}}));
  EXPECT_NE(logs.text().find("Percent(250) not in range (0-100)"), std::string::npos);
}

}  // namespace
}  // namespace holdra
