// The WMI layer answered from recordings of a Windows computer: a laptop
// (tests/data/windows/wmi_laptop) whose every query of the layer has its
// expected answer in expected.json under the case's name (its disk's volumes
// joined through the association classes, one of whose paths is written in
// another case, as Wine writes them), and a computer whose WMI is down (wmi_down).

#include "windows/wmi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/wql.h"
#include "support/log_capture.h"
#include "support/replay_case.h"

namespace holdra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::case_folder;
using testing::json_matches;
using testing::LogCapture;
using testing::ReplayCase;

struct WmiCase {
  const char* name;
  std::function<json(const Wmi&)> query;
};

void PrintTo(const WmiCase& c, std::ostream* os) { *os << c.name; }

const std::vector<WmiCase> LAPTOP_CASES = {
    {"is_working", [](const Wmi& w) { return json(w.is_working()); }},
    {"raise_when_wmi_is_not_working", [](const Wmi& w) { return json(w.raise_when_wmi_is_not_working()); }},
    {"info_generic", [](const Wmi& w) { return w.info(std::string("Win32_OperatingSystem")); }},
    {"info_generic_filters",
     [](const Wmi& w) { return w.info("Win32_Group", std::nullopt, nullptr, json{{"LocalAccount", true}}); }},
    {"info_generic_unknown_class", [](const Wmi& w) { return w.info(std::string("Win32_FloppyDrive")); }},
    {"info_by_query",
     [](const Wmi& w) {
       return w.info_by_query(
           "SELECT * FROM Win32_LogonSession where LogonType='2' or LogonType='3' or LogonType='10' or LogonType='11'");
     }},
    {"OperatingSystem", [](const Wmi& w) { return w.info(wmi_classes::OperatingSystem); }},
    {"OperatingSystem_selected",
     [](const Wmi& w) {
       return w.info(wmi_classes::OperatingSystem,
                     json::array({"TotalVisibleMemorySize", "FreePhysicalMemory", "CSDVersion", "caption"}));
     }},
    {"SharedDrives", [](const Wmi& w) { return w.info(wmi_classes::SharedDrives); }},
    {"StartupPrograms", [](const Wmi& w) { return w.info(wmi_classes::StartupPrograms); }},
    {"ComputerSystem", [](const Wmi& w) { return w.info(wmi_classes::ComputerSystem); }},
    {"ComputerSystemProduct", [](const Wmi& w) { return w.info(wmi_classes::ComputerSystemProduct); }},
    {"Services", [](const Wmi& w) { return w.info(wmi_classes::Services); }},
    {"Processors",
     [](const Wmi& w) {
       return w.info(wmi_classes::Processors, json::array({"Name", "NumberOfCores", "LoadPercentage", "NoSuchProperty"}));
     }},
    {"Bios", [](const Wmi& w) { return w.info(wmi_classes::Bios); }},
    {"BaseBoard_serial", [](const Wmi& w) { return w.info(wmi_classes::BaseBoard, json::array({"SerialNumber"})); }},
    {"SystemEnclosure", [](const Wmi& w) { return w.info(wmi_classes::SystemEnclosure); }},
    {"PnPEntities", [](const Wmi& w) { return w.info(wmi_classes::PnPEntities); }},
    {"Video", [](const Wmi& w) { return w.info(wmi_classes::Video); }},
    {"Monitors", [](const Wmi& w) { return w.monitors(); }},
    {"Audio", [](const Wmi& w) { return w.info(wmi_classes::Audio); }},
    {"EncryptableVolume", [](const Wmi& w) { return w.info(wmi_classes::EncryptableVolume); }},
    {"Storage", [](const Wmi& w) { return w.storage(); }},
    {"FloppyDrives", [](const Wmi& w) { return w.info(wmi_classes::FloppyDrives); }},
    {"OpticalDiskDrives", [](const Wmi& w) { return w.info(wmi_classes::OpticalDiskDrives); }},
    {"DiskDrives", [](const Wmi& w) { return w.disk_drives(); }},
    {"PerfFormattedDataPerfDiskPhysicalDisk",
     [](const Wmi& w) { return w.info(wmi_classes::PerfFormattedDataPerfDiskPhysicalDisk); }},
    {"TapeDrives", [](const Wmi& w) { return w.info(wmi_classes::TapeDrives); }},
    {"Printers", [](const Wmi& w) { return w.info(wmi_classes::Printers); }},
    {"NetworkAdapters", [](const Wmi& w) { return w.network_adapters(); }},
    {"RAM", [](const Wmi& w) { return w.info(wmi_classes::RAM); }},
    {"Battery", [](const Wmi& w) { return w.battery(); }},
    {"WindowsHotfixes", [](const Wmi& w) { return w.info(wmi_classes::WindowsHotfixes); }},
    {"WindowsProcess", [](const Wmi& w) { return w.windows_process(json::array({"ExecutablePath"})); }},
    {"WindowsDefender", [](const Wmi& w) { return w.windows_defender(); }},
    {"LogonSessions", [](const Wmi& w) { return w.logon_sessions(); }},
    {"LoggedOnUser", [](const Wmi& w) { return w.logged_on_user(); }},
    {"Group", [](const Wmi& w) { return w.group(); }},
    {"UserAccount_local", [](const Wmi& w) { return w.user_account(nullptr, true); }},
    {"UserAccount_captions",
     [](const Wmi& w) {
       return w.user_account(json::array({"Name", "Caption"}), nullptr,
                             {"LAPTOP-01\\alice", "AzureAD\\o'brien", "LAPTOP-01\\alice"}, 5);
     }},
    {"UserAccount_captions_limited",
     [](const Wmi& w) {
       return w.user_account(json::array({"Name", "Caption"}), true,
                             {"LAPTOP-01\\alice", "AzureAD\\o'brien", "LAPTOP-01\\alice"}, 1);
     }},
    {"SoftwareLicensingService", [](const Wmi& w) { return w.software_licensing_service(); }},
    {"SoftwareLicensingProduct", [](const Wmi& w) { return w.software_licensing_product(); }},
    {"get_system_enclosure_serial", [](const Wmi& w) { return w.get_system_enclosure_serial(); }},
    {"get_bios_serial", [](const Wmi& w) { return w.get_bios_serial(); }},
    {"get_motherboard_serial", [](const Wmi& w) { return w.get_motherboard_serial(); }},
    {"get_product_serial", [](const Wmi& w) { return w.get_product_serial(); }},
    {"get_disk_type", [](const Wmi& w) {
       return json::array({w.get_disk_type(json{{"Index", 0}}), w.get_disk_type(json{{"Index", 1}})});
     }},
    {"get_process_list", [](const Wmi& w) { return w.get_process_list(); }},
};

class WmiLaptop : public ::testing::TestWithParam<WmiCase> {};

TEST_P(WmiLaptop, AnswersAsExpected) {
  ReplayCase replay(case_folder("windows", "wmi_laptop"));
  const json expected = testing::read_json_fixture(replay.folder() / "expected.json");
  Wmi wmi(replay.calls());
  ASSERT_TRUE(expected.contains(GetParam().name)) << "expected.json has no case " << GetParam().name;
  EXPECT_TRUE(json_matches(GetParam().query(wmi), expected[GetParam().name]));
}

INSTANTIATE_TEST_SUITE_P(Queries, WmiLaptop, ::testing::ValuesIn(LAPTOP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Each case of expected.json is one of the table's, so that none is left unchecked.
TEST(WmiLaptopFixture, EveryExpectedAnswerHasItsQuery) {
  const json expected = testing::read_json_fixture(case_folder("windows", "wmi_laptop") / "expected.json");
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    const bool known = std::any_of(LAPTOP_CASES.begin(), LAPTOP_CASES.end(),
                                   [&](const WmiCase& c) { return it.key() == c.name; });
    EXPECT_TRUE(known) << it.key();
  }
}

TEST(WmiLaptopLog, NamesWhatItDidAndWhatItSkipped) {
  LogCapture log;
  ReplayCase replay(case_folder("windows", "wmi_laptop"));
  Wmi wmi(replay.calls());
  wmi.monitors();
  wmi.info(std::string("Win32_FloppyDrive"));
  wmi.user_account(json::array({"Name"}), nullptr, {"LAPTOP-01\\alice", "AzureAD\\o'brien", "LAPTOP-01\\alice"}, 1);
  wmi.get_process_list();
  wmi.windows_defender();
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Getting monitors info"));
  EXPECT_THAT(text, HasSubstr("1 monitors found"));
  EXPECT_THAT(text, HasSubstr("Cannot find wmi class"));
  EXPECT_THAT(text, HasSubstr("Only first 1 of 2 (['LAPTOP-01\\alice', 'AzureAD\\o'brien']) captions will be searched"));
  EXPECT_THAT(text, HasSubstr("Running processes detected: 5"));
  EXPECT_THAT(text, HasSubstr("Failed when getting long path name of C:\\Users\\alice\\AppData\\Local\\Temp\\SETUP~1.EXE"));
  // The Defender record's "notadate" is logged by the date formatter and given as "".
  EXPECT_THAT(text, HasSubstr("notadate"));
}

TEST(WmiLaptopLog, NoWarningWhenTheCaptionsFitTheLimit) {
  LogCapture log;
  ReplayCase replay(case_folder("windows", "wmi_laptop"));
  Wmi(replay.calls()).user_account(json::array({"Name", "Caption"}), nullptr,
                                   {"LAPTOP-01\\alice", "AzureAD\\o'brien", "LAPTOP-01\\alice"}, 5);
  EXPECT_THAT(log.text(), Not(HasSubstr("captions will be searched")));
}

TEST(WmiLaptopErrors, FailuresOfTheGenericQueryReachTheCaller) {
  ReplayCase replay(case_folder("windows", "wmi_laptop"));
  Wmi wmi(replay.calls());
  try {
    wmi.info(std::string("Win32_NoSuchClass"));
    FAIL() << "no error";
  } catch (const WmiError& e) {
    EXPECT_EQ(e.hresult(), -2147217392);
  }
  // MediaType 7 is no known media type: a lookup error for the caller's guard.
  EXPECT_THROW(wmi.get_disk_type(json{{"Index", 2}}), std::out_of_range);
}

TEST(WmiUnavailable, QueriesAnswerAsIfWmiWereAbsent) {
  LogCapture log;
  ReplayCase replay(case_folder("windows", "wmi_laptop"));
  const Wmi wmi(replay.calls(), false);
  EXPECT_FALSE(wmi.is_working());
  EXPECT_THAT(log.text(), HasSubstr("WMI is not available!"));
  EXPECT_EQ(wmi.info(std::string("Win32_OperatingSystem")), json::array());
  EXPECT_EQ(wmi.storage(), (json{{"disk_drives", json::array()}, {"tape", json::array()}, {"optical", json::array()}}));
  EXPECT_EQ(wmi.battery(), (json{{"battery_slot", json::array()}, {"battery_connected", json::array()}}));
  EXPECT_EQ(wmi.get_bios_serial(), json());
  EXPECT_EQ(wmi.get_disk_type(json{{"Index", 0}}), "unspecified");
}

// --- WMI down ---------------------------------------------------------------

struct DownCase {
  const char* name;
  WmiClass query;
};

void PrintTo(const DownCase& c, std::ostream* os) { *os << c.name; }

class WmiDown : public ::testing::TestWithParam<DownCase> {};

// While a Windows inventory is collected (the recording's platform, whatever
// the host), the guard lets the WMI-down failures out as WMIexception and
// turns any other failure into the probe's default.
TEST_P(WmiDown, TheGuardClassifiesByTheRecordedCode) {
  ReplayCase replay(case_folder("windows", "wmi_down"));
  const Wmi wmi(replay.calls());
  const auto probe = [&] { return wmi.info(GetParam().query); };
  const json expected =
      replay.expected()["what the guard gives while a Windows inventory is collected"][std::string(GetParam().query.query)];
  if (expected == "WMIexception") {
    EXPECT_THROW(wmi.guard().run("probe", GuardSpec{{Kind::List}}, probe), WMIexception);
  } else {
    EXPECT_EQ(wmi.guard().run("probe", GuardSpec{{Kind::List}}, probe), expected);
  }
  GuardSpec contained{{Kind::List}};
  contained.raise_wmi_errors = false;
  EXPECT_EQ(wmi.guard().run("probe", contained, probe), json::array());
  // The same failures on another platform's rules cost one value only.
  EXPECT_EQ(ValueGuard(*get_logger("wmi"), false).run("probe", GuardSpec{{Kind::List}}, probe), json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, WmiDown,
    ::testing::Values(DownCase{"shutting_down_0x80041033", wmi_classes::OperatingSystem},
                      DownCase{"unknown_interface_0x800706B5", wmi_classes::ComputerSystem},
                      DownCase{"code_in_the_exception_information", wmi_classes::Bios},
                      DownCase{"invalid_class", wmi_classes::BaseBoard},
                      DownCase{"not_a_wmi_error", wmi_classes::Printers}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WmiDownService, StoppedWinmgmtIsNotWorking) {
  LogCapture log;
  ReplayCase replay(case_folder("windows", "wmi_down"));
  const Wmi wmi(replay.calls());
  EXPECT_FALSE(wmi.is_working());
  EXPECT_THAT(log.text(), HasSubstr("WMI service is not running!"));
  try {
    wmi.raise_when_wmi_is_not_working();
    FAIL() << "no error";
  } catch (const WMIexception& e) {
    EXPECT_STREQ(e.what(), "WMI is not running!");
  }
  // The serial getters do not query a WMI that is not working.
  EXPECT_EQ(wmi.get_bios_serial(), json());
}

// Records the WQL texts it is asked to run and answers none.
class WqlLog : public testing::UnreachableSystemCalls {
 public:
  std::string platform() const override { return "windows"; }
  json call(std::string_view operation, const json& args, const json&) override {
    if (operation != "wmi.wql") return reached(operation);
    queries.push_back(args.at(1).get<std::string>());
    return json::array();
  }
  std::vector<std::string> queries;
};

// Duplicate captions are dropped keeping the order they were first given in,
// and the limit keeps the first of them: the same machine gives the same query.
TEST(UserAccountCaptions, KeepFirstSeenOrderUnderTheLimit) {
  struct Case {
    std::vector<std::string> captions;
    std::optional<std::int64_t> limit;
    std::string query;
  };
  const std::vector<Case> cases = {
      {{"W\\zed", "W\\alice", "W\\zed", "W\\bob"},
       2,
       "SELECT * FROM Win32_UserAccount WHERE (Caption = 'W\\\\zed' OR Caption = 'W\\\\alice')"},
      {{"W\\zed", "W\\alice", "W\\zed"}, 1, "SELECT * FROM Win32_UserAccount WHERE (Caption = 'W\\\\zed')"},
      {{"m", "c", "x", "c", "a"},
       std::nullopt,
       "SELECT * FROM Win32_UserAccount WHERE (Caption = 'm' OR Caption = 'c' OR Caption = 'x' OR Caption = 'a')"},
  };
  for (const auto& c : cases) {
    WqlLog calls;
    Wmi(calls).user_account(nullptr, nullptr, c.captions, c.limit);
    EXPECT_EQ(calls.queries, std::vector<std::string>{c.query});
  }
}

// --- pure helpers -----------------------------------------------------------

TEST(GetRamType, NamesTheTableAndUnknownOtherwise) {
  const std::vector<std::pair<json, std::string>> cases = {
      {0, "Unknown"},  {1, "Other"}, {20, "DDR"},    {22, "DDR2 FB-DIMM"}, {23, "Unknown"}, {24, "DDR3"},
      {25, "FBD2"},    {26, "Unknown"}, {99, "Unknown"}, {-1, "Unknown"},  {nullptr, "Unknown"}, {"24", "Unknown"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(get_ram_type(code), name) << code;
}

TEST(FormatCimDatetime, KeepsTheClockTimeAndDropsFractionAndOffset) {
  LogCapture log;
  const std::vector<std::pair<json, json>> cases = {
      {"20240110083000.000000+060", "20240110-083000"},
      {"16010101000000.000000-000", "16010101-000000"},
      {"20240110083000", "20240110-083000"},
      {"not a date", ""},
      {"20241310083000.000000+000", ""},
      {"", ""},
      {nullptr, nullptr},
      {42, 42},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_cim_datetime(value), expected) << value;
}

TEST(WmiToObject, KeepsRequestedPropertiesTheClassDefines) {
  const json instance{{"Name", "x"}, {"Size", "512105932800"}, {"Blank", nullptr}, {"__PATH", "p"}};
  const std::vector<std::pair<json, json>> cases = {
      {nullptr, json{{"Name", "x"}, {"Size", "512105932800"}, {"Blank", nullptr}}},
      {json::array(), json{{"Name", "x"}, {"Size", "512105932800"}, {"Blank", nullptr}}},
      {json::array({"Size", "name", "Blank", "Missing"}), json{{"Size", "512105932800"}, {"Blank", nullptr}}},
      {json::array({"__PATH"}), json{{"__PATH", "p"}}},
  };
  for (const auto& [fields, expected] : cases) EXPECT_EQ(wmi_to_object(instance, fields), expected) << fields;
}

TEST(UnsignedUint32, NegativeSignedValuesAreReadAsUnsigned) {
  const std::vector<std::pair<json, json>> cases = {
      {-1048576, 4293918720u},    // the AdapterRAM of an 8 GB card (WMI caps it at 4095 MiB)
      {-2147483648, 2147483648u},  // the administrative disk share
      {-2147483647, 2147483649u},  // the administrative print queue share
      {-1, 4294967295u},           // a Defender age of "never"
      {2147483647, 2147483647},
      {0, 0},
      {4294967295u, 4294967295u},  // already unsigned (a recording of an unsigned reader)
      {-2147483649LL, -2147483649LL},  // not a signed 32-bit value: left alone
      {"-1", "-1"},
      {nullptr, nullptr},
      {-1.5, -1.5},
  };
  for (const auto& [value, expected] : cases) {
    const json read = unsigned_uint32(value);
    EXPECT_EQ(read, expected) << value;
    EXPECT_EQ(read.type(), expected.type()) << value;
  }
}

TEST(UnsignedUint32, OnlyTheListedPropertiesOfTheirClass) {
  const struct {
    std::string_view class_name;
    json record;
    json expected;
  } cases[] = {
      {"Win32_VideoController", {{"AdapterRAM", -1048576}, {"Other", -1}}, {{"AdapterRAM", 4293918720u}, {"Other", -1}}},
      {"win32_videocontroller", {{"AdapterRAM", -1}}, {{"AdapterRAM", 4294967295u}}},
      {"Win32_Share", {{"Type", -2147483645}, {"MaximumAllowed", nullptr}}, {{"Type", 2147483651u}, {"MaximumAllowed", nullptr}}},
      {"MSFT_MpComputerStatus",
       {{"FullScanAge", -1}, {"QuickScanAge", 2}, {"RealTimeScanDirection", 0}},
       {{"FullScanAge", 4294967295u}, {"QuickScanAge", 2}, {"RealTimeScanDirection", 0}}},
      {"SoftwareLicensingProduct", {{"LicenseStatusReason", -1073418220}}, {{"LicenseStatusReason", 3221549076u}}},
      {"Win32_Service", {{"ServiceSpecificExitCode", -2147024891}}, {{"ServiceSpecificExitCode", 2147942405u}}},
      {"Win32_Processor", {{"AdapterRAM", -1}}, {{"AdapterRAM", -1}}},
      {"Win32_VideoController", json::array({-1}), json::array({-1})},
  };
  for (const auto& c : cases) {
    json record = c.record;
    read_uint32_properties(c.class_name, record);
    EXPECT_EQ(record, c.expected) << c.class_name << " " << c.record;
  }
}

TEST(UnsignedUint32, RecordsOfTheQueriesHoldThemUnsigned) {
  ReplayCase replay(case_folder("windows", "wmi_laptop"));
  const Wmi wmi(replay.calls());
  EXPECT_EQ(wmi.info(wmi_classes::Video).at(0).at("AdapterRAM"), 2147483648u);
  // The generic queries know the class by the name they are given, or from the WQL text.
  EXPECT_EQ(wmi.info(std::string("Win32_VideoController")).at(0).at("AdapterRAM"), 2147483648u);
  struct Shares : testing::UnreachableSystemCalls {
    std::string platform() const override { return "windows"; }
    json call(std::string_view operation, const json&, const json&) override {
      if (operation != "wmi.wql") return reached(operation);
      return json::parse(R"([{"Name": "IPC$", "Type": -2147483645}])");
    }
  } shares;
  EXPECT_EQ(Wmi(shares).info_by_query("select Name, Type from WIN32_SHARE where Name = 'IPC$'").at(0).at("Type"),
            2147483651u);
}

TEST(Wql, LiteralsAndSelects) {
  EXPECT_EQ(wql_literal("a'b\\c"), "'a\\'b\\\\c'");
  EXPECT_EQ(wql_literal(true), "TRUE");
  EXPECT_EQ(wql_literal(-3), "-3");
  EXPECT_THROW(wql_literal(nullptr), HoldraError);
  EXPECT_EQ(wql_select("Win32_Group", json::object()), "SELECT * FROM Win32_Group");
  EXPECT_EQ(wql_select("Win32_Group", json{{"LocalAccount", false}, {"Name", "Users"}}),
            "SELECT * FROM Win32_Group WHERE LocalAccount = FALSE AND Name = 'Users'");
}

}  // namespace
}  // namespace holdra
