// The registry layer over the registry of a laptop written as a fixture
// (tests/data/windows/registry_laptop/registry.json): every query's answer is
// in expected.json under the case's name.

#include "windows/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/recorder/recorded_system_calls.h"
#include "core/recorder/remocker.h"
#include "support/log_capture.h"
#include "support/registry_tree.h"
#include "support/replay_case.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using ::testing::HasSubstr;
using testing::case_folder;
using testing::json_matches;
using testing::LogCapture;
using testing::RegistryTree;

std::filesystem::path laptop() { return case_folder("windows", "registry_laptop"); }

struct RegistryCase {
  const char* name;
  std::function<json(const RegistryInfo&, const WinRegistry&)> query;
};

void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }

json objects(const std::vector<RegistryObject>& found) {
  json out = json::array();
  for (const auto& key : found) out.push_back(json::array({key.hive, key.source}));
  return out;
}

const std::vector<RegistryCase> CASES = {
    {"get_bios", [](const RegistryInfo& r, const WinRegistry&) { return r.get_bios(); }},
    {"get_motherboard", [](const RegistryInfo& r, const WinRegistry&) { return r.get_motherboard(); }},
    {"get_serial_enum", [](const RegistryInfo& r, const WinRegistry&) { return r.get_serial_enum(); }},
    {"get_serial_hadware", [](const RegistryInfo& r, const WinRegistry&) { return r.get_serial_hadware(); }},
    {"get_product_id", [](const RegistryInfo& r, const WinRegistry&) { return r.get_product_id(); }},
    {"get_product_key", [](const RegistryInfo& r, const WinRegistry&) { return json(r.get_product_key()); }},
    {"get_monitor",
     [](const RegistryInfo& r, const WinRegistry&) { return r.get_monitor("DISPLAY\\ACM1234\\5&1a2b3c&0&UID4352"); }},
    {"get_monitor_unknown", [](const RegistryInfo& r, const WinRegistry&) { return r.get_monitor("DISPLAY\\NONE\\1"); }},
    {"get_azure_tenant_ids", [](const RegistryInfo& r, const WinRegistry&) { return r.get_azure_tenant_ids(); }},
    {"get_azure_tenant_display_name",
     [](const RegistryInfo& r, const WinRegistry&) {
       return r.get_azure_tenant_display_name("11111111-2222-3333-4444-555555555555");
     }},
    {"get_printer_vendor",
     [](const RegistryInfo& r, const WinRegistry&) {
       return json::array({r.get_printer_vendor("Office Printer"), r.get_printer_vendor("PDF Writer")});
     }},
    {"get_firewall", [](const RegistryInfo& r, const WinRegistry&) { return r.get_firewall(); }},
    {"get_usb", [](const RegistryInfo& r, const WinRegistry&) { return r.get_usb(); }},
    {"get_printers", [](const RegistryInfo& r, const WinRegistry&) { return r.get_printers(); }},
    {"get_disk_drives", [](const RegistryInfo& r, const WinRegistry&) { return r.get_disk_drives(); }},
    {"get_processors", [](const RegistryInfo& r, const WinRegistry&) { return r.get_processors(); }},
    {"get_video", [](const RegistryInfo& r, const WinRegistry&) { return r.get_video(); }},
    {"get_sound", [](const RegistryInfo& r, const WinRegistry&) { return r.get_sound(); }},
    {"get_mapped_drives", [](const RegistryInfo& r, const WinRegistry&) { return r.get_mapped_drives(); }},
    {"get_installed_suites", [](const RegistryInfo& r, const WinRegistry&) { return r.get_installed_suites(); }},
    {"get_installed_patches", [](const RegistryInfo& r, const WinRegistry&) { return r.get_installed_patches(); }},
    {"get_installed_softwares", [](const RegistryInfo& r, const WinRegistry&) { return r.get_installed_softwares(); }},
    {"get_startup_program_enabled_value",
     [](const RegistryInfo& r, const WinRegistry&) {
       const std::string user = "HKU\\S-1-5-21-1001\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
       const std::string machine = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
       json out = json::object();
       out["Common Startup"] = r.get_startup_program_enabled_value("Common Startup", "Anything");
       for (const char* name : {"Enabled App", "Disabled App", "Odd App", "Empty App", "Text App", "Missing App"})
         out[name] = r.get_startup_program_enabled_value(user, name);
       out["Machine App"] = r.get_startup_program_enabled_value(machine, "Machine App");
       return out;
     }},
    {"get_rdp", [](const RegistryInfo& r, const WinRegistry&) { return r.get_rdp(); }},
    {"get_rdp_settings", [](const RegistryInfo& r, const WinRegistry&) { return r.get_rdp_settings(); }},
    {"get_rdp_win_nt", [](const RegistryInfo& r, const WinRegistry&) { return r.get_rdp_win_nt(); }},
    {"get_teamviewer", [](const RegistryInfo& r, const WinRegistry&) { return r.get_teamviewer(); }},
    {"get_teamviewer_wow64", [](const RegistryInfo& r, const WinRegistry&) { return r.get_teamviewer_wow64(); }},
    {"get_realvnc", [](const RegistryInfo& r, const WinRegistry&) { return r.get_realvnc(); }},
    {"get_splashtop", [](const RegistryInfo& r, const WinRegistry&) { return r.get_splashtop(); }},
    {"magic_key_user_hives",
     [](const RegistryInfo&, const WinRegistry& w) {
       return objects(w.get_registries_from_magic_key("HKEY_USERS", "%iterator\\Network\\%iterator"));
     }},
    {"magic_key_missing_prefix",
     [](const RegistryInfo&, const WinRegistry& w) {
       return objects(w.get_registries_from_magic_key("HKEY_LOCAL_MACHINE", "SOFTWARE\\Nothing\\%iterator"));
     }},
    {"subkeys",
     [](const RegistryInfo&, const WinRegistry& w) {
       return objects(w.get_subkeys_from_key("HKEY_LOCAL_MACHINE", "HARDWARE\\Description\\System\\CentralProcessor"));
     }},
    {"values_in_requested_order",
     [](const RegistryInfo&, const WinRegistry& w) {
       return w.get_fields_values_from_registry(
           RegistryObject{"HKEY_LOCAL_MACHINE", "HARDWARE\\Description\\System"},
           {"SystemBiosVersion", "Missing", "systembiosversion"});
     }},
};

class RegistryLaptop : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(RegistryLaptop, AnswersAsExpected) {
  RegistryTree tree(laptop() / "registry.json");
  const json expected = testing::read_json_fixture(laptop() / "expected.json");
  ASSERT_TRUE(expected.contains(GetParam().name)) << "expected.json has no case " << GetParam().name;
  EXPECT_TRUE(json_matches(GetParam().query(RegistryInfo(tree), WinRegistry(tree)), expected[GetParam().name]));
}

INSTANTIATE_TEST_SUITE_P(Queries, RegistryLaptop, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryLaptopFixture, EveryExpectedAnswerHasItsQuery) {
  const json expected = testing::read_json_fixture(laptop() / "expected.json");
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    const bool known =
        std::any_of(CASES.begin(), CASES.end(), [&](const RegistryCase& c) { return it.key() == c.name; });
    EXPECT_TRUE(known) << it.key();
  }
}

// What the queries read is recorded with its forms (bytes, integers, lists,
// the type of each value, the failures) and answers the same from the record.
TEST(RegistryRecording, ReplaysEveryQueryAsRecorded) {
  RegistryTree tree(laptop() / "registry.json");
  testing::TempDir dir;
  {
    RemockerCfg cfg;
    cfg.set_record_to(dir / "winreg.mock");
    cfg.set_platform("windows");
    RecordedSystemCalls recording(tree, cfg);
    for (const auto& c : CASES) c.query(RegistryInfo(recording), WinRegistry(recording));
    cfg.flush_record();
  }
  RemockerCfg cfg;
  cfg.set_replay_from(dir / "winreg.mock");
  testing::UnreachableSystemCalls unreachable;
  RecordedSystemCalls replayed(unreachable, cfg);
  for (const auto& c : CASES)
    EXPECT_TRUE(json_matches(c.query(RegistryInfo(replayed), WinRegistry(replayed)),
                             c.query(RegistryInfo(tree), WinRegistry(tree))))
        << c.name;
}

TEST(RegistryLaptopLog, WarnsAboutWhatIsMissing) {
  LogCapture log;
  RegistryTree tree(laptop() / "registry.json");
  const RegistryInfo info(tree);
  info.get_serial_enum();
  info.get_disk_drives();
  info.get_startup_program_enabled_value("HKU\\S-1-5-21-1001\\Run", "Odd App");
  info.get_installed_suites();
  info.get_installed_softwares();
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Error getting registry: HKEY_LOCAL_MACHINE - ENUM\\Root\\*PNP0C01\\0000 ("));
  EXPECT_THAT(text, HasSubstr("registry: could not open key HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Enum\\IDE\\. "));
  EXPECT_THAT(text, HasSubstr("Couldn't determine which enabled_status the program Odd App has in it's registry "
                              "S-1-5-21-1001\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\"
                              "Run. The value was: '\x05"));
  EXPECT_THAT(text, HasSubstr("registry: 0 installed suites have been found"));
  EXPECT_THAT(text, HasSubstr("registry: 6 installed software have been found"));
  EXPECT_THAT(text, HasSubstr("registry: value not found Publisher in S-1-5-21-1001\\SOFTWARE\\Microsoft\\Windows\\"
                              "CurrentVersion\\Uninstall\\UserApp. The system cannot find the file specified."));
}

TEST(RegistryLaptopErrors, StartupApprovalWithoutItsKeyFails) {
  RegistryTree tree(laptop() / "registry.json");
  EXPECT_THROW(RegistryInfo(tree).get_startup_program_enabled_value("HKU\\S-1-5-21-1002\\Run", "Any"), HoldraError);
}

// Equal maps are dropped and the others keep the order in which the keys were
// listed (not the order of their values), so that the same computer gives the
// same list every time.
TEST(GetRegistriesInfo, KeepsFirstSeenOrder) {
  const auto name = [](const char* n) { return json{{"Name", {{"type", "REG_SZ"}, {"value", n}}}}; };
  const std::string base = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
  RegistryTree tree(json{{base + "P1", name("zeta")},
                         {base + "P2", name("alpha")},
                         {base + "P3", name("zeta")},
                         {base + "P4", name("mu")},
                         {base + "P5", name("alpha")}});
  EXPECT_EQ(WinRegistry(tree).get_registries_info("SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\%iterator",
                                                  {"Name"}),
            json::array({json{{"Name", "zeta"}}, json{{"Name", "alpha"}}, json{{"Name", "mu"}}}));
}

// --- product keys -----------------------------------------------------------

std::vector<std::uint8_t> digital_product_id(const std::vector<std::uint8_t>& key_bytes) {
  std::vector<std::uint8_t> id(164, 0);
  std::copy(key_bytes.begin(), key_bytes.end(), id.begin() + 52);
  return id;
}

TEST(DecodeProductKey, ReadsBothForms) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key_bytes;  // offsets 52 to 66
    const char* key;
  };
  const std::vector<Case> cases = {
      {"older form", {255, 82, 189, 90, 178, 46, 0, 62, 2, 237, 43, 71, 154, 239, 0}, "FXQ3M-2T8HR-YKDW9-J4CBV-P6G7K"},
      {"newer form, flag in byte 66", {11, 203, 220, 45, 143, 189, 204, 193, 140, 203, 12, 170, 32, 227, 8},
       "Q7RN4-HMX2W-T9K3C-J8P6Y-GDV4F"},
      {"all zero", std::vector<std::uint8_t>(15, 0), "BBBBB-BBBBB-BBBBB-BBBBB-BBBBB"},
      {"newer form, N first", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}, "NBBBB-BBBBB-BBBBB-BBBBB-BBBBB"},
  };
  for (const auto& c : cases) {
    const std::string key = decode_product_key(digital_product_id(c.key_bytes));
    EXPECT_EQ(key, c.key) << c.name;
    ASSERT_EQ(key.size(), 29u) << c.name;
    for (std::size_t hyphen : {5u, 11u, 17u, 23u}) EXPECT_EQ(key[hyphen], '-') << c.name;
  }
  EXPECT_THROW(decode_product_key(std::vector<std::uint8_t>(66, 0)), HoldraError);
}

}  // namespace
}  // namespace holdra
