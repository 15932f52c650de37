// The Windows status category, replayed from the recorded computers of the
// hardware cases (their expected_status.json):
//   hw_laptop     uptime from the performance counter; two firewalls, the second enabled; USBSTOR
//                 Start 4; RDP denied by the policy key; the 32-bit TeamViewer key, RealVNC 0,
//                 Splashtop and AnyDesk; "query user" in English with the ">" marker
//   hw_server_vm  no counter and no tick count: "net statistics" (the server's fails, the
//                 workstation's has AM/PM); no Security Center products (the registry's firewall,
//                 Defender added); only the 64-bit TeamViewer key; "query user" in German in OEM
//                 code-page bytes with non-ASCII names; a description past 1000 characters
// the troubleshooting archive's event file from tests/data/windows/zl_agent_events, and the
// pure steps with tables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zip.h>

#include "core/base/archive.h"
#include "core/base/clock.h"
#include "support/log_capture.h"
#include "support/replay_case.h"
#include "support/scripted_windows.h"
#include "support/temp_dir.h"
#include "windows/code_pages.h"
#include "windows/status_collector.h"
#include "windows/windows_agent.h"

namespace holdra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::case_folder;
using testing::json_matches;
using testing::read_json_fixture;
using testing::ReplayCase;
using testing::ScriptedWindows;
using testing::TempDir;

StatusSources fixed_sources() {
  return StatusSources{[] { return json("203.0.113.7"); },
                       [] { return std::pair<std::string, std::string>("+0100", "Europe/Madrid"); }};
}

class WindowsStatusCases : public ::testing::TestWithParam<std::string> {};

TEST_P(WindowsStatusCases, ReplayToTheExpectedCategory) {
  ReplayCase replay(case_folder("windows", GetParam()), ReplayOrder::Ordered);
  ManualClock clock;  // 2023-11-14 22:13:20 UTC, 23:13:20 at +0100
  WindowsStatusCollector collector(replay.calls(), nullptr, true, fixed_sources(), clock);
  EXPECT_TRUE(json_matches(collector.all(), read_json_fixture(replay.folder() / "expected_status.json")))
      << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WindowsStatusCases, ::testing::Values("hw_laptop", "hw_server_vm"),
                         [](const auto& info) { return info.param; });

// ---- query user ---------------------------------------------------------------------

std::string cp(std::string_view utf8, int code_page) {
  // The test's own encoder: the code points of `utf8` looked up in the page's table.
  const auto points = decode_code_page(utf8, CP_UTF8_NUMBER).value();
  std::string out;
  for (char32_t c : points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const auto* table = code_page_table(code_page);
    const auto at = std::find(table->begin(), table->end(), static_cast<std::uint16_t>(c));
    if (at == table->end()) throw std::runtime_error("not in the page");
    out += static_cast<char>(0x80 + (at - table->begin()));
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) { return output_lines(text); }

const std::string ENGLISH =
    " USERNAME              SESSIONNAME        ID  STATE   IDLE TIME  LOGON TIME\r\n"
    ">alice                 console             1  Active      none   3/1/2024 8:15 AM\r\n"
    " bob                                       3  Disc        1:02   3/1/2024 7:40 AM\r\n";
const std::string GERMAN =
    " BENUTZERNAME          SITZUNGSNAME       ID  STATUS  LEERLAUF   ANMELDEZEIT\r\n"
    ">jürgen                rdp-tcp#0          2   Aktiv   .          14.11.2023 20:05\r\n"
    " josé                                     4   Getr.   1:02       14.11.2023 18:40\r\n";
const std::string ENGLISH_UTF8_NAME =
    " USERNAME              SESSIONNAME        ID  STATE   IDLE TIME  LOGON TIME\r\n"
    ">alice                 console             1  Active      none   3/1/2024 8:15 AM\r\n"
    " Łukasz                                    3  Disc        1:02   3/1/2024 7:40 AM\r\n";
const std::string FRENCH_ABBREVIATED =
    " UTILISATEUR           SESSION            ID  ÉTAT    TEMPS INACT. TEMPS SESSION\r\n"
    " marie                 console             1  Actif   aucun        14/11/2023 08:05\r\n";

json user(std::string name, std::string session, std::string id, std::string state, std::string idle,
          std::string logon) {
  return json{{"USERNAME", name}, {"SESSIONNAME", session}, {"ID", id},
              {"STATE", state},   {"IDLE TIME", idle},      {"LOGON TIME", logon}};
}

struct QueryUserCase {
  std::string name;
  std::string output;
  std::optional<int> encoding;
  int preferred;
  json expected;
  std::string log;  // a line the parse logs ("" for none to check)
};

TEST(QueryUser, ColumnsOfTheTitleLineInTheFirstEncodingThatDecodes) {
  const json alice = user("alice", "console", "1", "Active", "none", "3/1/2024 8:15 AM");
  const json bob = user("bob", "", "3", "Disc", "1:02", "3/1/2024 7:40 AM");
  const json jurgen = user("jürgen", "rdp-tcp#0", "2", "Aktiv", ".", "14.11.2023 20:05");
  const json jose = user("josé", "", "4", "Getr.", "1:02", "14.11.2023 18:40");
  const std::vector<QueryUserCase> cases = {
      {"English, own session marked", ENGLISH, 437, 1252, json::array({alice, bob}), ""},
      {"English as UTF-8", ENGLISH, std::nullopt, CP_UTF8_NUMBER, json::array({alice, bob}), ""},
      {"German in the OEM page", cp(GERMAN, 850), 850, 1252, json::array({jurgen, jose}),
       "Query user output is not in english or in a different order"},
      // The OEM bytes read in the ANSI page: "ü" (0x81) is undefined there, UTF-8 fails too,
      // and the names come out replaced.
      {"German OEM bytes without the OEM page", cp(GERMAN, 850), std::nullopt, 1252,
       json::array({user("j\uFFFDrgen", "rdp-tcp#0", "2", "Aktiv", ".", "14.11.2023 20:05"),
                    user("jos\u201A", "", "4", "Getr.", "1:02", "14.11.2023 18:40")}),
       "We couldn't decode in any way, so we'll try replacing bad characters"},
      // "Ł" in UTF-8 holds the byte 0x81, undefined in the ANSI page.
      {"UTF-8 when the pages fail", ENGLISH_UTF8_NAME, std::nullopt, 1252,
       json::array({alice, user("Łukasz", "", "3", "Disc", "1:02", "3/1/2024 7:40 AM")}),
       "Couldn't decode query user in cp1252, so we'll try in other way"},
      {"an abbreviated title word", cp(FRENCH_ABBREVIATED, 850), 850, 1252,
       json::array({user("marie", "console", "1", "Actif", "aucun", "14/11/2023 08:05")}), ""},
      {"title only", " USERNAME              SESSIONNAME        ID  STATE   IDLE TIME  LOGON TIME\r\n", 437, 1252,
       json::array(), ""},
      {"no output", "", 437, 1252, json::array(), ""},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(parse_query_user_lines(lines_of(c.output), c.encoding, c.preferred), c.expected) << c.name;
    if (!c.log.empty()) {
      EXPECT_THAT(log.text(), HasSubstr(c.log)) << c.name;
    }
  }
}

// cp850 decodes any byte: reading UTF-8 bytes as the OEM page first gives the
// page's characters, which is why the OEM page is only given for OEM output.
TEST(QueryUser, ATitleWithTooFewColumnsIsAnError) {
  EXPECT_THROW(parse_query_user_lines(lines_of(" USERNAME  ID\r\n alice  1\r\n"), 437, 1252), HoldraError);
}

TEST(QueryUser, TheCommandsOutputIsDecodedWithTheOemPage) {
  ScriptedWindows win;
  win.on("fs_redirection.disable", [](const json&, const json&) { return json(5); });
  win.on("fs_redirection.revert", [](const json&, const json&) { return json(true); });
  win.on("command.shell", [](const json&, const json&) {
    return json{{"exit_code", 0}, {"stdout", cp(GERMAN, 850)}, {"stderr", ""}};
  });
  win.on("win32.code_pages", [](const json&, const json&) { return json{{"oem", 850}, {"ansi", 1252}}; });
  const json users = get_query_user(win);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["USERNAME"], "jürgen");
  EXPECT_EQ(users[1]["USERNAME"], "josé");
  EXPECT_EQ(win.operations(), (std::vector<std::string>{"fs_redirection.disable", "command.shell",
                                                        "fs_redirection.revert", "win32.code_pages"}));
}

TEST(QueryUser, AMissingCommandGivesAnEmptyList) {
  ScriptedWindows win;
  win.on("fs_redirection.disable", [](const json&, const json&) { return json(5); });
  win.on("fs_redirection.revert", [](const json&, const json&) { return json(true); });
  win.on("command.shell", [](const json&, const json&) -> json { throw HoldraError("cannot start query"); });
  EXPECT_EQ(get_query_user(win), json::array());
}

// ---- net statistics ------------------------------------------------------------------

struct NetStatisticsCase {
  std::string line;
  std::optional<std::int64_t> expected;  // none: an error
};

TEST(NetStatistics, TheFourthLinesDateAgainstLocalNow) {
  // Local now: 2023-11-14 23:13:20.
  const std::int64_t now = 1700000000 + 3600;
  const std::vector<NetStatisticsCase> cases = {
      {"Statistics since 11/14/2023 9:13:20 PM", 7220},
      {"Statistics since 11/14/2023 9:13 PM", 7220},
      {"Statistics since 11/14/2023 12:13:59 AM", 82800 + 20},  // 12 AM is midnight: seconds ignored
      {"Statistics since 11/14/2023 12:00 PM", 40400},           // 12 PM is noon
      {"Statistik seit 11/14/2023 21:13:20", 7220},              // 24-hour clock
      {"Statistics since 11/15/2023 1:13 AM", 7180},             // later than now: the distance
      {"Statistics since 2023-11-14 21:13", std::nullopt},
      {"Statistics since 11/14/2023 13:13 PM", std::nullopt},
      {"Statistics since 11/14/2023 9:13 XM", std::nullopt},
      {"Statistics since 2/30/2023 9:13 PM", std::nullopt},
      {"Statistics since", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = {"Workstation Statistics for \\\\PC\r\n", "\r\n", "\r\n", c.line + "\r\n"};
    if (c.expected) {
      EXPECT_EQ(net_statistics_uptime(lines, now), *c.expected) << c.line;
    } else {
      EXPECT_THROW(net_statistics_uptime(lines, now), HoldraError) << c.line;
    }
  }
  EXPECT_THROW(net_statistics_uptime({"a\r\n", "\r\n"}, now), HoldraError);
}

TEST(Uptime, TheFirstNonZeroSourceWins) {
  ScriptedWindows win;
  win.on("pdh.english_counter", [](const json&, const json&) { return json(0); });
  win.on("win32.tick_count", [](const json&, const json&) { return json(452999); });
  ManualClock clock;
  WindowsStatusCollector collector(win, nullptr, true, fixed_sources(), clock);
  collector.inv_uptime();
  EXPECT_EQ(collector.data()["uptime"], 452);
  EXPECT_EQ(win.calls.front().args, json::array({"\\System\\System Up Time"}));
}

TEST(Uptime, EverySourceFailingGivesNull) {
  ScriptedWindows win;
  const auto fail = [](const json&, const json&) -> json { throw HoldraError("no"); };
  win.on("pdh.english_counter", fail).on("win32.tick_count", fail).on("command.shell", fail);
  ManualClock clock;
  WindowsStatusCollector collector(win, nullptr, true, fixed_sources(), clock);
  collector.inv_uptime();
  EXPECT_TRUE(collector.data()["uptime"].is_null());
}

// ---- registry decisions ----------------------------------------------------------------

TEST(Usb, StartValueOfTheStorageDriver) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"Start", 3}}, "enabled"},   {json{{"Start", nullptr}}, "enabled"}, {json{{"Start", 4}}, "disabled"},
      {json{{"Start", 0}}, "disabled"},  {json::object(), "disabled"},          {json{{"Start", "3"}}, "disabled"},
  };
  for (const auto& [values, expected] : cases) EXPECT_EQ(usb_status_of(values), expected) << values.dump();
}

TEST(Rdp, ThePolicyValueWinsOverTheTerminalServerOne) {
  const json deny = {{"fDenyTSConnections", 1}};
  const json allow = {{"fDenyTSConnections", 0}};
  const json none = {{"fDenyTSConnections", nullptr}};
  const std::vector<std::tuple<json, json, std::string>> cases = {
      {deny, allow, "disabled"},          {allow, deny, "enabled"},  {none, allow, "enabled"},
      {json::object(), deny, "disabled"}, {none, none, "enabled"},   {json::object(), json::object(), "enabled"},
  };
  for (const auto& [policy, terminal_server, expected] : cases)
    EXPECT_EQ(rdp_status_of(policy, terminal_server), expected) << policy.dump() << " " << terminal_server.dump();
}

// ---- accounts --------------------------------------------------------------------------

json logged_on(const std::string& domain, const std::string& name, const std::string& id) {
  return json{{"antecedent_domain", domain}, {"antecedent_name", name}, {"logonid", id}};
}

TEST(DirectoryAccounts, CaptionsOfOtherDomainsNotAmongTheLocalOnes) {
  const json info = {{"win32_logonsession", json::array({{{"LogonId", "1"}}, {{"LogonId", "2"}}, {{"LogonId", "3"}},
                                                         {{"LogonId", nullptr}}})},
                     {"win32_loggedonuser", json::array({logged_on("PC-01", "alice", "1"),
                                                         logged_on("CORP", "Bob", "2"),
                                                         logged_on("CORP", "carol", "9"),  // no session
                                                         logged_on("AzureAD", "dave", "3"),
                                                         logged_on("", "erin", "3"),
                                                         logged_on("corp", "local", "3")})}};
  EXPECT_EQ(directory_captions(info, "pc-01", {"corp\\local"}),
            (std::vector<std::string>{"corp\\bob", "azuread\\dave"}));
}

struct AccountWmi {
  ScriptedWindows win;
  std::vector<std::string> queries;
  AccountWmi() {
    win.on("service.status", [](const json&, const json&) { return json("SERVICE_RUNNING"); });
    win.on("wmi.query", [](const json& args, const json&) {
      EXPECT_EQ(args.at(1), "Win32_UserAccount");
      EXPECT_EQ(args.at(3), (json{{"LocalAccount", true}}));
      return json::array({{{"Caption", "PC-01\\alice"}, {"Name", "alice"}, {"SID", "S-1-5-21-1-1001"}}});
    });
    win.on("wmi.wql", [this](const json& args, const json&) {
      queries.push_back(args.at(1).get<std::string>());
      return json::array({{{"Caption", "corp'x\\o'brien"}, {"Name", "o'brien"}}});
    });
  }
};

// A caption goes into the query as a literal: its backslash and quote escaped,
// so that a name cannot end the literal and add conditions of its own.
TEST(DirectoryAccounts, CaptionsAreEscapedInTheQuery) {
  AccountWmi wmi;
  const json info = {{"win32_logonsession", json::array({{{"LogonId", "7"}}})},
                     {"win32_loggedonuser", json::array({logged_on("CORP'X", "O'Brien' OR Name<>'", "7")})}};
  const json accounts = get_users_account_wmi(wmi.win, info, "PC-01", true, std::nullopt);
  ASSERT_EQ(wmi.queries.size(), 1u);
  EXPECT_EQ(wmi.queries[0],
            "SELECT * FROM Win32_UserAccount WHERE (Caption = 'corp\\'x\\\\o\\'brien\\' or name<>\\'')");
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]["caption"], "PC-01\\alice");
  EXPECT_EQ(accounts[1]["name"], "o'brien");
}

TEST(DirectoryAccounts, LimitZeroSearchesNone) {
  AccountWmi wmi;
  const json info = {{"win32_logonsession", json::array({{{"LogonId", "7"}}})},
                     {"win32_loggedonuser", json::array({logged_on("CORP", "bob", "7")})}};
  testing::LogCapture log;
  const json accounts = get_users_account_wmi(wmi.win, info, "PC-01", true, 0);
  EXPECT_TRUE(wmi.queries.empty());
  EXPECT_EQ(accounts.size(), 1u);
  EXPECT_THAT(log.text(), HasSubstr("We will not search for users by captions because limit=0"));
  EXPECT_EQ(get_users_account_wmi(wmi.win, json::array(), "PC-01"), json::array());
}

TEST(Groups, WmiDownGivesAnEmptyList) {
  ScriptedWindows win;
  win.on("wmi.query", [](const json&, const json&) -> json { throw WMIexception("WMI is not running!"); });
  EXPECT_EQ(get_groups_wmi(win), json::array());
}

// ---- the agent's events ------------------------------------------------------------------

std::string zip_entry(const std::filesystem::path& archive, const std::string& name) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) throw std::runtime_error("cannot open the archive");
  zip_stat_t st;
  std::string data;
  if (zip_stat(zip, name.c_str(), 0, &st) == 0) {
    data.resize(st.size);
    zip_file_t* file = zip_fopen(zip, name.c_str(), 0);
    zip_fread(file, data.data(), st.size);
    zip_fclose(file);
  }
  zip_discard(zip);
  return data;
}

TEST(AgentEvents, TheTroubleshootingArchiveHoldsTheAgentsEvents) {
  ReplayCase replay(case_folder("windows", "zl_agent_events"));
  TempDir app;
  std::filesystem::create_directories(app / "var");
  const auto archive = create_zip_for_troubleshooting(app.path(), 120, 1000, real_clock(), app / "no-install.log");
  add_agent_events_to_archive(replay.calls(), archive);
  const std::string entry = zip_entry(archive, "log_event_viewer.json");
  ASSERT_FALSE(entry.empty());
  EXPECT_EQ(json::parse(entry), replay.expected());
}

TEST(AgentEvents, AFailedReadGivesNoEventsAndAWarning) {
  ScriptedWindows win;
  win.on("eventlog.read_newest", [](const json&, const json&) -> json { throw HoldraError("The log is gone."); });
  testing::LogCapture log;
  EXPECT_EQ(get_application_log_event_viewer(win), json::array());
  EXPECT_THAT(log.text(), HasSubstr("Error to get Event Viewer log: The log is gone."));
}

// ---- the awake check -----------------------------------------------------------------------

struct AwakeCase {
  json pdh;  // null: the counter fails
  bool awake;
};

TEST(AwakeCheck, AtLeastFiveMinutesByTheUptimeProbe) {
  const std::vector<AwakeCase> cases = {{299, false}, {300, true}, {86400, true}, {nullptr, true}};
  for (const auto& c : cases) {
    ScriptedWindows win;
    const auto fail = [](const json&, const json&) -> json { throw HoldraError("no"); };
    win.on("pdh.english_counter", [&c](const json&, const json&) -> json {
      if (c.pdh.is_null()) throw HoldraError("no counter");
      return c.pdh;
    });
    win.on("win32.tick_count", fail).on("command.shell", fail);
    TempDir app;
    InventorySettings settings;
    settings.app_path = app.path();
    settings.stand_alone = true;
    settings.sources = fixed_sources();
    ManualClock clock;
    WindowsInventory inventory(win, settings, &clock);
    testing::LogCapture log;
    EXPECT_EQ(inventory.is_system_awake(), c.awake) << c.pdh.dump();
    if (c.pdh.is_null()) {
      EXPECT_THAT(log.text(), HasSubstr("Failed to get the system uptime"));
    }
    for (const auto& call : win.calls)
      EXPECT_THAT(call.operation, Not(HasSubstr("wmi"))) << "only the uptime is asked";
  }
}

}  // namespace
}  // namespace holdra
