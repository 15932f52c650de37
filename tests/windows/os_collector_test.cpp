// The operating-system category, replayed:
//   hw_laptop             Windows 11 Pro joined to one Azure AD tenant; a product key
//   hw_server_vm          Windows Server 2019 in Spanish, a domain member, nobody at the
//                         console, no product key, no licensed product
//   os_domain_controller  a domain controller with directory accounts enabled: the
//                         search is refused with a warning; local groups cannot be read
//   os_localized_arch     a French OSArchitecture "64 bits" (gives "32"), a tenant without
//                         DisplayName, two adapters with the same DNS server, directory
//                         accounts searched for the logged-on domain user
// A case folder may hold inventory.conf (the agent's settings) and extra_data.json
// (the status category's logged-on users).
#include "windows/os_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/base/json_file.h"
#include "support/log_capture.h"
#include "support/replay_case.h"
#include "support/scripted_windows.h"
#include "support/temp_dir.h"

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

// An installation whose settings are the case's inventory.conf.
struct CaseInstallation {
  explicit CaseInstallation(const std::filesystem::path& folder) {
    if (!std::filesystem::exists(folder / "inventory.conf")) return;
    std::filesystem::create_directories(home / "etc");
    write_file_atomically(home / "etc" / "config",
                          R"({"server_proto": "https", "server_url": "inv.test", "server_port": "443"})");
    json settings = json::parse(R"({"alternative_urls": [], "report_counter": 0, "query_interval": 3600,
                                    "inventory_interval": 86400})");
    settings.update(read_json_fixture(folder / "inventory.conf"));
    write_file_atomically(home / "etc" / "inventory.conf", settings.dump());
    config = std::make_unique<HoldraConfig>(home.path(), "1.0.0");
  }
  TempDir home;
  std::unique_ptr<HoldraConfig> config;
};

json extra_data_of(const std::filesystem::path& folder) {
  return std::filesystem::exists(folder / "extra_data.json") ? read_json_fixture(folder / "extra_data.json")
                                                             : json::object();
}

struct OsCase {
  const char* folder;
  const char* expected;
};

class WindowsOsCases : public ::testing::TestWithParam<OsCase> {};

TEST_P(WindowsOsCases, ReplayToTheExpectedCategory) {
  ReplayCase replay(case_folder("windows", GetParam().folder));
  CaseInstallation installation(replay.folder());
  WindowsOSCollector collector(replay.calls(), installation.config.get(), extra_data_of(replay.folder()));
  EXPECT_TRUE(json_matches(collector.all(), read_json_fixture(replay.folder() / GetParam().expected)));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WindowsOsCases,
                         ::testing::Values(OsCase{"hw_laptop", "expected_os.json"},
                                           OsCase{"hw_server_vm", "expected_os.json"},
                                           OsCase{"os_domain_controller", "expected.json"},
                                           OsCase{"os_localized_arch", "expected.json"}),
                         [](const auto& info) { return std::string(info.param.folder); });

TEST(WindowsOsCollector, DirectoryAccountsAreNotSearchedOnADomainController) {
  testing::LogCapture logs;
  ReplayCase replay(case_folder("windows", "os_domain_controller"));
  CaseInstallation installation(replay.folder());
  WindowsOSCollector collector(replay.calls(), installation.config.get());
  const json data = collector.all();
  EXPECT_FALSE(data.contains("users_full_info"));
  EXPECT_THAT(logs.text(), HasSubstr("Cannot search users_full_info for this domain role (5)"));
}

TEST(WindowsOsCollector, WithoutTheSettingNoDirectoryAccountIsSearchedAndNothingIsSaid) {
  testing::LogCapture logs;
  ReplayCase replay(case_folder("windows", "os_domain_controller"));
  WindowsOSCollector collector(replay.calls(), nullptr);
  EXPECT_FALSE(collector.all().contains("users_full_info"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("Cannot search users_full_info")));
}

// WMI stopped: the snapshot values are null, the lists empty, "32" for the
// architecture, and nothing is asked of WMI.
TEST(WindowsOsCollector, WithoutWmiTheSnapshotGivesDefaults) {
  ScriptedWindows win;
  win.on("service.status", [](const json&, const json&) { return json("SERVICE_STOPPED"); });
  WindowsOSCollector collector(win, nullptr);
  collector.inv_arch();
  collector.inv_name();
  collector.inv_edition();
  collector.inv_language();
  collector.inv_current_user();
  collector.inv_domains();
  collector.inv_dns();
  collector.inv_gateway();
  collector.inv_full_name();
  EXPECT_EQ(collector.data(), json::parse(R"({"arch": "32", "name": null, "edition": "Unknown", "language": "Unknown",
      "current_user": null, "domains": [], "dns": [], "gateway": [],
      "full_name": "None 32 Unknown Version: None Build: None None"})"));
  for (const auto& call : win.calls) EXPECT_FALSE(call.operation.starts_with("wmi.")) << call.operation;
}

TEST(WindowsOsCollector, WmiWithoutAnOperatingSystemOrProcessorRecordFailsTheCollector) {
  for (const char* missing : {"Win32_OperatingSystem", "Win32_Processor"}) {
    ScriptedWindows win;
    win.wmi_class("Win32_OperatingSystem", json::parse(R"([{"Caption": "Microsoft Windows 10 Pro"}])"));
    win.wmi_class("Win32_ComputerSystem", json::parse(R"([{"UserName": null, "Domain": "WORKGROUP"}])"));
    win.wmi_class("Win32_Processor", json::parse(R"([{"AddressWidth": 64}])"));
    win.wmi_class(missing, json::array());
    EXPECT_THROW(WindowsOSCollector(win, nullptr), HoldraError) << missing;
  }
}

TEST(WindowsOsVocabulary, EditionAndLanguageNamesByCode) {
  struct Case {
    json code;
    const char* edition;
    const char* language;
  };
  const std::vector<Case> cases = {
      {48, "Professional Edition", "Unknown"},
      {101, "Home Edition", "Unknown"},
      {57, "Unknown", "Unknown"},
      {4, "Enterprise Edition", "Chinese (Simplified)\u2013 China"},
      {1, "Ultimate Edition", "Arabic"},
      {1033, "Unknown", "English \u2013 United States"},
      {3082, "Unknown", "Spanish \u2013 International Sort"},
      {"1033", "Unknown", "English \u2013 United States"},  // WMI's text form of a number
      {133, "Mobile Enterprise", "Unknown"},
      {20490, "Unknown", "Spanish \u2013 Puerto Rico"},
      {nullptr, "Unknown", "Unknown"},
      {true, "Unknown", "Unknown"},
      {"Professional", "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.dump());
    EXPECT_EQ(windows_edition_name(c.code), c.edition);
    EXPECT_EQ(windows_language_name(c.code), c.language);
  }
}

TEST(WindowsOsVocabulary, ArchitectureFromTheOperatingSystemRecordElseTheProcessor) {
  struct Case {
    json operating_system;
    json processor;
    const char* arch;
  };
  const std::vector<Case> cases = {
      {{{"OSArchitecture", "64-bit"}}, {{"AddressWidth", 32}}, "64"},
      {{{"OSArchitecture", "32-bit"}}, {{"AddressWidth", 64}}, "32"},
      {{{"OSArchitecture", "64 bits"}}, {{"AddressWidth", 64}}, "32"},  // a localised text is not 64-bit
      {json::object(), {{"AddressWidth", 64}}, "64"},
      {{{"OSArchitecture", nullptr}}, {{"AddressWidth", "64"}}, "64"},
      {json::object(), {{"AddressWidth", 32}}, "32"},
      {nullptr, nullptr, "32"},  // no WMI
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operating_system.dump() + " " + c.processor.dump());
    EXPECT_EQ(windows_arch_of(c.operating_system, c.processor), c.arch);
  }
}

TEST(WindowsOsVocabulary, FullNameWritesMissingPartsAsNone) {
  EXPECT_EQ(windows_full_name("Microsoft Windows 10 Pro", "64", "Professional Edition", "10.0.19045", "19045", nullptr),
            "Microsoft Windows 10 Pro 64 Professional Edition Version: 10.0.19045 Build: 19045 None");
  EXPECT_EQ(windows_full_name(nullptr, "32", "Unknown", nullptr, nullptr, "Service Pack 1"),
            "None 32 Unknown Version: None Build: None Service Pack 1");
}

TEST(WindowsOsVocabulary, FullNameTrimsEachPart) {
  // WMI's caption ends in a blank on many editions; a part of blanks is none.
  EXPECT_EQ(windows_full_name("Microsoft Windows 10 Pro ", "64", " Professional Edition", "10.0.19045\t", "19045",
                              "  "),
            "Microsoft Windows 10 Pro 64 Professional Edition Version: 10.0.19045 Build: 19045 None");
}

TEST(WindowsOsVocabulary, UsersKeepTheLocalUsersOrder) {
  const json local = json::parse(R"({"Administrator": ["Administrators"], "alice": ["Users", "Remote Desktop Users"],
                                     "odd": "not a list"})");
  EXPECT_EQ(windows_users_of(local), json::parse(R"([
      {"username": "Administrator", "groups": ["Administrators"]},
      {"username": "alice", "groups": ["Users", "Remote Desktop Users"]},
      {"username": "odd", "groups": []}])"));
  EXPECT_EQ(windows_users_of(nullptr), json::array());
}

}  // namespace
}  // namespace holdra
