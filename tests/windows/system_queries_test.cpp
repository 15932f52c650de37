// The Windows system queries: their pure steps by tables of cases, the queries
// over a scripted computer.

#include "windows/system_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/constants.h"
#include "core/base/value_guard.h"
#include "support/log_capture.h"
#include "support/scripted_windows.h"

namespace holdra {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ScriptedWindows;

struct SecurityCase {
  std::int64_t state;
  json enabled;
  json updated;
};

TEST(DecodeSecurityStatus, ReadsTheEnabledAndUpdatedCodes) {
  const std::vector<SecurityCase> cases = {
      {0x61100, 1, 1},               // "11" and "00"
      {0x60100, 0, 1},               // "01" and "00"
      {0x61010, 1, 0},               // "10" and "10"
      {0x41000, 1, 1},               // "10" and "00"
      {0x40000, 0, 1},               // "00" and "00"
      {0x62100, nullptr, 1},         // "21": not a known enabled code
      {0x61120, 1, nullptr},         // "20": not a known updated code
      {0x1A1100, nullptr, nullptr},  // six digits: "a1" and "100"
      {0x611, 1, nullptr},           // "11", and no updated code
      {0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto [enabled, updated] = decode_security_status(c.state);
    EXPECT_EQ(enabled, c.enabled) << std::hex << c.state;
    EXPECT_EQ(updated, c.updated) << std::hex << c.state;
  }
}

TEST(DecodeSecurityStatus, LogsTheTextAndTheResult) {
  LogCapture logs;
  decode_security_status(397568);
  EXPECT_THAT(logs.text(), HasSubstr("Antivirus status wmi string: 0x61100"));
  EXPECT_THAT(logs.text(), HasSubstr("Antivirus is enabled: 1"));
  EXPECT_THAT(logs.text(), HasSubstr("Antivirus is updated: 1"));
}

TEST(ObjectPathFields, CutTheQuotedValue) {
  const json account = R"(\\ACME-PC\root\cimv2:Win32_Account.Domain="ACME-PC",Name="svc$sql")";
  EXPECT_EQ(get_domain_from_antecedent(account), "ACME-PC");
  EXPECT_EQ(get_name_from_antecedent(account), "svc$sql");
  EXPECT_EQ(get_logon_id_from_dependent(R"(\\ACME-PC\root\cimv2:Win32_LogonSession.LogonId="999")"), "999");
  EXPECT_EQ(get_logon_id_from_dependent(account), nullptr);
  EXPECT_EQ(get_domain_from_antecedent(R"(Win32_Account.Domain="",Name="x")"), nullptr);
  EXPECT_THROW(get_domain_from_antecedent(json(nullptr)), HoldraError);
}

TEST(Load, RoundsToTwoDecimalsWithTiesToEven) {
  const std::vector<std::pair<double, double>> cases = {
      {25.0, 25.0}, {2.5, 2.5}, {33.333333, 33.33}, {66.666666, 66.67},
      {0.125, 0.12},  // an exact tie goes to the even digit
      {0.375, 0.38},
      {2.675, 2.67},  // below the tie in binary
  };
  for (const auto& [value, rounded] : cases) EXPECT_DOUBLE_EQ(round_percentage(value), rounded) << value;
}

TEST(Load, ProcessorAverageCountsEveryRecord) {
  EXPECT_EQ(cpu_load_of(json::parse(R"([{"LoadPercentage": 50}, {"LoadPercentage": null}])")), json(25.0));
  EXPECT_EQ(cpu_load_of(json::parse(R"([{"LoadPercentage": 10}, {"LoadPercentage": 15}, {}])")), json(8.33));
  EXPECT_EQ(cpu_load_of(json::parse(R"([{"LoadPercentage": 0}, {"LoadPercentage": 0}])")), nullptr);
  EXPECT_EQ(cpu_load_of(json::array()), nullptr);
}

TEST(Load, DiskIsTheTotalsBusyTime) {
  EXPECT_EQ(disk_load_of(json::parse(R"([{"Name": "0 C:", "PercentIdleTime": 10},
                                          {"Name": " _Total ", "PercentIdleTime": 97.5}])")),
            json(2.5));
  EXPECT_EQ(disk_load_of(json::parse(R"([{"Name": "_Total", "PercentIdleTime": "40"}])")), json(60.0));
  EXPECT_EQ(disk_load_of(json::parse(R"([{"Name": "_Total", "PercentIdleTime": 0}])")), nullptr);
  EXPECT_EQ(disk_load_of(json::parse(R"([{"Name": "0 C:", "PercentIdleTime": 10}])")), nullptr);
  LogCapture logs;
  EXPECT_EQ(disk_load_of(json::parse(R"([{"Name": "_Total", "PercentIdleTime": 150}])")), nullptr);
  EXPECT_THAT(logs.text(), HasSubstr("Percent(150) not in range (0-100)"));
}

TEST(Load, MemoryIsTheUsedShare) {
  EXPECT_EQ(ram_load_of(json::parse(R"([{"TotalVisibleMemorySize": "16000000", "FreePhysicalMemory": "4000000"}])")),
            json(75.0));
  EXPECT_EQ(ram_load_of(json::array()), nullptr);
}

TEST(Load, QueriesGiveNullOnFailure) {
  ScriptedWindows win;
  win.on("service.status", [](const json&, const json&) { return json("SERVICE_RUNNING"); });
  win.on("wmi.query", [](const json&, const json&) -> json { throw HoldraError("no counters"); });
  WindowsQueries queries(win);
  EXPECT_EQ(queries.get_cpu_utilization(), nullptr);
  EXPECT_EQ(queries.get_disk_utilization(), nullptr);
  EXPECT_EQ(queries.get_ram_utilization(), nullptr);
}

struct SerialCase {
  const char* name;
  json candidates;
  json serial;
};

TEST(HardwareSerial, TheFirstCandidateNotBlacklisted) {
  const std::vector<SerialCase> cases = {
      {"blacklist compared in lower case, null as None, trimmed",
       {{"chassis", "TO BE FILLED BY O.E.M."}, {"enum", nullptr}, {"hardware", ""}, {"bios", "  PF0ABCDE\t"},
        {"motherboard", "MB-9"}, {"product", "PROD"}},
       "PF0ABCDE"},
      {"all asterisks skipped",
       {{"chassis", "*****"}, {"enum", "ENUM-1"}, {"hardware", nullptr}, {"bios", nullptr}, {"motherboard", nullptr},
        {"product", "PROD"}},
       "ENUM-1"},
      {"the product serial never chosen",
       {{"chassis", "Default string"}, {"enum", nullptr}, {"hardware", "0"}, {"bios", "System Serial Number"},
        {"motherboard", "N/A"}, {"product", "PROD-42"}},
       nullptr},
      {"the five y-diaeresis placeholder, as UTF-8 text",
       {{"chassis", "\xc3\xbf\xc3\xbf\xc3\xbf\xc3\xbf\xc3\xbf"}, {"enum", nullptr}, {"hardware", nullptr},
        {"bios", "REAL"}, {"motherboard", nullptr}, {"product", nullptr}},
       "REAL"},
      {"a number in its text form",
       {{"chassis", 12345}, {"enum", nullptr}, {"hardware", nullptr}, {"bios", nullptr}, {"motherboard", nullptr},
        {"product", nullptr}},
       "12345"},
  };
  for (const auto& c : cases) {
    json serials = c.candidates;
    EXPECT_EQ(choose_hardware_serial(serials), c.serial) << c.name;
    EXPECT_EQ(serials["product"], c.candidates["product"]) << c.name;
    EXPECT_TRUE(serials["enum"].is_string()) << c.name;
  }
  json serials = cases.front().candidates;
  choose_hardware_serial(serials);
  EXPECT_EQ(serials["enum"], "None");
  EXPECT_EQ(serials["bios"], "PF0ABCDE");
}

TEST(LoggedUsers, LatestSessionOfEachLocalAccount) {
  const json sessions = json::parse(R"([
    {"LogonId": "1", "StartTime": "20240101080000.000000+060"},
    {"LogonId": "2", "StartTime": "20240102090000.000000+060"},
    {"LogonId": "3", "StartTime": "20240103090000.000000+060"},
    {"LogonId": "4", "StartTime": "20240104090000.000000+060"}])");
  const json logged_on = json::parse(R"([
    {"Antecedent": "\\\\PC\\root\\cimv2:Win32_Account.Domain=\"PC\",Name=\"alice\"",
     "Dependent": "\\\\PC\\root\\cimv2:Win32_LogonSession.LogonId=\"1\""},
    {"Antecedent": "\\\\PC\\root\\cimv2:Win32_Account.Domain=\"PC\",Name=\"alice\"",
     "Dependent": "\\\\PC\\root\\cimv2:Win32_LogonSession.LogonId=\"2\""},
    {"Antecedent": "\\\\PC\\root\\cimv2:Win32_Account.Domain=\"NT AUTHORITY\",Name=\"SYSTEM\"",
     "Dependent": "\\\\PC\\root\\cimv2:Win32_LogonSession.LogonId=\"3\""}])");
  const json local_users = json::parse(R"({"PC\\alice": ["Users"], "PC\\bob": ["Users"]})");
  EXPECT_EQ(logged_users_of(sessions, logged_on, local_users), json::parse(R"({"PC\\alice": "20240102-090000"})"));
}

TEST(Defender, CompletesTheAntivirusList) {
  int asked = 0;
  const auto enabled = [&] {
    ++asked;
    return json(true);
  };
  const json list = json::parse(R"([{"name": "Windows Defender", "enabled": null, "updated": 1},
                                    {"name": "Other AV", "enabled": 1, "updated": 1}])");
  EXPECT_EQ(complete_with_defender(list, enabled), json::parse(R"([{"name": "Other AV", "enabled": 1, "updated": 1},
                                        {"name": "Windows Defender", "enabled": 1, "updated": 1}])"));
  const json resolved = json::parse(R"([{"name": "windows defender antivirus", "enabled": 0, "updated": 0}])");
  asked = 0;
  EXPECT_EQ(complete_with_defender(resolved, enabled), resolved);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(complete_with_defender(json::array(), [] { return json(false); }),
            json::parse(R"([{"name": "Windows Defender", "enabled": 0, "updated": null}])"));
  EXPECT_EQ(complete_with_defender(json::array(), [] { return json(nullptr); }), json::array());
}

TEST(RenameKeys, ThroughTheMappingOrFailsWhole) {
  const json mapping = {{"Name", "name"}, {"Ver", "version"}};
  EXPECT_EQ(rename_keys(json::parse(R"([{"Ver": "1", "Name": "a"}])"), mapping),
            json::parse(R"([{"version": "1", "name": "a"}])"));
  EXPECT_THROW(rename_keys(json::parse(R"([{"Other": 1}])"), mapping), std::out_of_range);
  ScriptedWindows win;
  EXPECT_EQ(WindowsQueries(win).format_key_attributes_with_mapping(json::parse(R"([{"Other": 1}])"), mapping),
            json::array());
}

TEST(RunCommand, WaitsWithTheTimeLimitAndKeepsLineEnds) {
  ScriptedWindows win;
  win.on("command.shell", [](const json&, const json&) {
    return json{{"exit_code", 0}, {"stdout", "a\r\nb\nc"}, {"stderr", ""}};
  });
  const auto lines = WindowsQueries(win).run_command("query user", std::chrono::seconds(30));
  EXPECT_EQ(lines, (std::vector<std::string>{"a\r\n", "b\n", "c"}));
  ASSERT_EQ(win.calls.size(), 1u);
  EXPECT_EQ(win.calls[0].args, json::array({"query user"}));
  EXPECT_EQ(win.calls[0].kwargs.value("timeout_ms", json()), 30000);
}

struct FirmwareCase {
  std::int64_t length;
  std::int64_t error;
  json buffer;
  json uefi;
  json secure_boot;
  const char* log_line;
};

TEST(Firmware, OutcomesOfTheVariableReads) {
  const std::vector<FirmwareCase> cases = {
      {0, 1, {0}, false, false, "UEFI is assumed to be disabled, since an ERROR_INVALID_FUNCTION was returned."},
      {0, 998, {0}, true, nullptr, "UEFI is assumed to be enabled, since an ERROR_NOACCESS was returned."},
      {0, 1314, {0}, nullptr, nullptr,
       "UEFI will be declared unavailable, since we have no privileges to obtain the Firmware data."},
      {0, 203, {0}, nullptr, nullptr,
       "UEFI is assumed to be unavailable, since no expected error was returned. Returned error was: 203."},
      {1, 0, {1}, nullptr, true, "Secure Boot is assumed to be enabled."},
      {1, 0, {0}, nullptr, false, "Secure Boot is assumed to be disabled."},
  };
  for (const auto& c : cases) {
    ScriptedWindows win;
    win.on("firmware.enable_privileges", [](const json&, const json&) { return json(true); });
    win.on("firmware.variable", [&](const json&, const json&) {
      return json{{"buffer", c.buffer}, {"length", c.length}, {"last_error", c.error}};
    });
    LogCapture logs;
    WindowsQueries queries(win);
    const EnableFirmwarePrivileges scope(win);
    EXPECT_EQ(queries.get_firmware_uefi(scope), c.uefi) << c.log_line;
    EXPECT_EQ(queries.get_firmware_secure_boot(scope), c.secure_boot) << c.log_line;
    EXPECT_THAT(logs.text(), HasSubstr(c.log_line));
    EXPECT_EQ(win.calls[1].args, json::array({"", "{00000000-0000-0000-0000-000000000000}"}));
    EXPECT_EQ(win.calls[2].args, json::array({"SecureBoot", "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}"}));
  }
}

TEST(Firmware, AScopeThatCannotEnableThePrivilegeThrows) {
  ScriptedWindows win;
  win.on("firmware.enable_privileges", [](const json&, const json&) -> json { throw HoldraError("denied"); });
  EXPECT_THROW(EnableFirmwarePrivileges{win}, HoldraError);
}

TEST(FileSystemRedirection, RevertedOnlyWhenDisabled) {
  ScriptedWindows win;
  win.on("fs_redirection.disable", [](const json&, const json&) { return json(7); });
  win.on("fs_redirection.revert", [](const json&, const json&) { return json(true); });
  { const DisableFileSystemRedirection scope(win); }
  EXPECT_EQ(win.operations(), (std::vector<std::string>{"fs_redirection.disable", "fs_redirection.revert"}));
  EXPECT_EQ(win.calls[1].args, json::array({7}));

  ScriptedWindows failing;
  failing.on("fs_redirection.disable", [](const json&, const json&) -> json { throw HoldraError("no"); });
  { const DisableFileSystemRedirection scope(failing); }
  EXPECT_EQ(failing.operations(), std::vector<std::string>{"fs_redirection.disable"});
}

TEST(Memory, FallsBackToWmiWhenTheFigureIsZero) {
  ScriptedWindows win;
  win.on("win32.memory_status", [](const json&, const json&) {
    return json{{"total_phys", 17179869184LL}, {"avail_phys", 0}};
  });
  win.wmi_class("Win32_OperatingSystem", json::parse(R"([{"FreePhysicalMemory": "7340032"}])"));
  WindowsQueries queries(win);
  EXPECT_EQ(queries.get_memory_info("size"), 16384);
  EXPECT_EQ(queries.get_memory_info("available"), 7168);

  ScriptedWindows empty;
  empty.on("win32.memory_status", [](const json&, const json&) -> json { throw HoldraError("failed"); });
  empty.wmi_class("Win32_ComputerSystem", json::parse(R"([{"TotalPhysicalMemory": "12"}])"));
  EXPECT_EQ(WindowsQueries(empty).get_memory_info("size"), nullptr);
}

TEST(Accounts, LocalUsersByGroupAndLoggedUsers) {
  ScriptedWindows win;
  win.on("net.local_groups", [](const json&, const json&) { return json::array({"Administrators", "Users"}); });
  win.on("net.local_group_members", [](const json& args, const json&) {
    return args.at(0) == "Users" ? json::array({"PC\\alice", "PC\\bob"}) : json::array({"PC\\alice"});
  });
  win.on("wmi.wql", [](const json&, const json&) {
    return json::parse(R"([{"LogonId": "1", "StartTime": "20240101080000.000000+060"}])");
  });
  win.wmi_class("Win32_LoggedOnUser", json::parse(R"([
    {"Antecedent": "\\\\PC\\root\\cimv2:Win32_Account.Domain=\"PC\",Name=\"alice\"",
     "Dependent": "\\\\PC\\root\\cimv2:Win32_LogonSession.LogonId=\"1\""}])"));
  WindowsQueries queries(win);
  EXPECT_EQ(queries.get_users(),
            json::parse(R"({"PC\\alice": ["Administrators", "Users"], "PC\\bob": ["Users"]})"));
  EXPECT_EQ(queries.get_logged_users(), json::parse(R"({"PC\\alice": "20240101-080000"})"));

  ScriptedWindows no_groups;
  no_groups.on("net.local_groups", [](const json&, const json&) -> json { throw HoldraError("access denied"); });
  EXPECT_EQ(WindowsQueries(no_groups).get_users(), json::object());
}

TEST(SecurityCenter, ProductsAndAServerWithoutTheNamespace) {
  ScriptedWindows win;
  win.wmi_class("AntiVirusProduct", json::parse(R"([{"displayName": "Other AV", "productState": 397568},
                                                    {"displayName": "Broken AV", "productState": "x"}])"));
  EXPECT_EQ(WindowsQueries(win).get_antivirus_info(),
            json::parse(R"([{"name": "Other AV", "enabled": 1, "updated": 1},
                            {"name": "Broken AV", "enabled": null, "updated": null}])"));
  EXPECT_EQ(win.calls.back().args.at(0), "root\\SecurityCenter2");

  ScriptedWindows server;
  server.on("wmi.query", [](const json&, const json&) -> json {
    throw WmiError("Invalid namespace", static_cast<std::int32_t>(0x8004100E));
  });
  EXPECT_EQ(WindowsQueries(server).get_firewall_info(), json::array());
}

TEST(DefaultIp, TheAdapterOfTheBestInterfaceThenTheConnectedOne) {
  ScriptedWindows win;
  win.on("service.status", [](const json&, const json&) { return json("SERVICE_RUNNING"); });
  win.on("wmi.query", [](const json&, const json&) {
    return json::parse(R"([{"Element": "A1", "Setting": "C1"}, {"Element": "A2", "Setting": "C2"}])");
  });
  win.on("wmi.get_object", [](const json& args, const json&) {
    const std::string path = args.at(1).get<std::string>();
    if (path == "A1") return json::parse(R"J({"NetConnectionID": "vEthernet (Virtual Switch)", "NetConnectionStatus": 2})J");
    if (path == "C1") return json::parse(R"({"IPAddress": ["172.20.0.1"], "InterfaceIndex": 4})");
    if (path == "A2") return json::parse(R"({"NetConnectionID": "Ethernet", "NetConnectionStatus": 2})");
    return json::parse(R"({"IPAddress": ["192.0.2.10", "fe80::1"], "InterfaceIndex": 7})");
  });
  win.on("net.resolve_ipv4", [](const json&, const json&) { return json("198.51.100.1"); });
  json best = 7;
  win.on("net.best_interface", [&](const json&, const json&) { return best; });
  EXPECT_EQ(DefaultIpWindows::get_default_ip(win), "192.0.2.10");
  best = 4;  // the virtual switch's: not taken, the connected adapter is
  LogCapture logs;
  EXPECT_EQ(DefaultIpWindows::get_default_ip(win), "192.0.2.10");
  EXPECT_THAT(logs.text(), HasSubstr("trying to get default ip by status"));

  ScriptedWindows down;
  down.on("service.status", [](const json&, const json&) { return json("SERVICE_STOPPED"); });
  EXPECT_THROW(DefaultIpWindows::get_default_ip(down), WMIexception);
}

TEST(DefaultIp, LastTheAddressOfTheDefaultRoutesInterface) {
  ScriptedWindows win;
  win.on("service.status", [](const json&, const json&) { return json("SERVICE_RUNNING"); });
  win.on("wmi.query", [](const json&, const json&) { return json::array(); });  // no adapter answers
  win.on("net.resolve_ipv4", [](const json&, const json&) { return json("198.51.100.1"); });
  win.on("net.best_interface", [](const json&, const json&) { return json(7); });
  win.on("net.default_routes", [](const json&, const json&) {
    return json::parse(R"([{"interface": "Ethernet", "interface_index": 7, "gateway": "192.0.2.1", "metric": 35}])");
  });
  win.on("network.interfaces", [](const json&, const json&) {
    return json::parse(R"([{"name": "Ethernet", "family": "ipv4", "address": "192.0.2.10", "netmask": "255.255.255.0",
                            "mac": "52:54:00:ab:cd:ef"}])");
  });
  EXPECT_EQ(DefaultIpWindows::get_default_ip(win), "192.0.2.10");
  for (const auto& call : win.calls) EXPECT_NE(call.operation, "file.read");
}

TEST(WindowsUpdate, UpdatesAndHistoryEachOnTheirOwn) {
  ScriptedWindows win;
  win.on("wua.search", [](const json& args, const json&) {
    EXPECT_EQ(args, json::array({"Type='Software'"}));
    return json::parse(R"([{"Title": "Update A", "Installed": true, "KBArticleIDs": ["5005565"], "Present": true,
                            "RebootRequired": false, "IsHidden": false}])");
  });
  win.on("wua.history", [](const json&, const json&) -> json { throw HoldraError("history unavailable"); });
  LogCapture logs;
  const auto [updates, history] = WindowsQueries(win).get_updates_wua();
  EXPECT_EQ(updates, json::parse(R"([{"Title": "Update A", "Installed": true, "KBArticleIDs": ["KB5005565"],
                                      "Present": true, "RebootRequired": false, "IsHidden": false}])"));
  EXPECT_EQ(history, nullptr);
  EXPECT_THAT(logs.text(), HasSubstr("Failed when getting updates history"));

  ScriptedWindows with_history;
  with_history.on("wua.history", [](const json&, const json&) {
    return json::parse(R"([{"HResult": 0, "Title": "A", "Date": "20240101-100000"},
                           {"HResult": -2145116140, "Title": "B", "Date": "20240102-100000"},
                           {"HResult": -2145124329, "Title": "C", "Date": "20240103-100000"}])");
  });
  EXPECT_EQ(WindowsQueries(with_history).get_update_seeker_history_updates(),
            json::parse(R"([{"HResult": 0, "Title": "A", "Installed": true, "InstallDate": "20240101-100000"},
                            {"HResult": -2145116140, "Title": "B", "Installed": true,
                             "InstallDate": "20240102-100000"}])"));
}

// The update agent's COM calls fail with codes that WMI's failures share
// (DISP_E_EXCEPTION, RPC_E_DISCONNECTED, ...): they are never WMI being down.
TEST(WindowsUpdate, ItsFailuresAreNeverWmiDown) {
  for (const std::int32_t code : WMI_DOWN_ERRORS) {
    SCOPED_TRACE(code);
    ScriptedWindows win;
    const auto fail = [code](const json&, const json&) -> json { throw WmiError("Invoke failed", code); };
    win.on("wua.search", fail).on("wua.history", fail).on("wua.last_search_success_date", fail);
    const WindowsQueries queries(win);
    EXPECT_EQ(queries.get_last_search_update_date(), nullptr);
    EXPECT_EQ(queries.get_updates_wua(), std::make_pair(json(nullptr), json(nullptr)));
    EXPECT_THROW(WindowsCalls(win).wua_history(), UpdateAgentError);
  }
}

TEST(WindowsUpdate, TheServiceIsRunningOrNull) {
  ScriptedWindows win;
  json state = "SERVICE_RUNNING";
  win.on("service.status", [&](const json& args, const json&) {
    EXPECT_EQ(args, json::array({"wuauserv"}));
    return state;
  });
  EXPECT_EQ(WindowsQueries(win).wua_is_working(), true);
  state = "SERVICE_STOPPED";
  EXPECT_EQ(WindowsQueries(win).wua_is_working(), nullptr);
}

TEST(ComputerIdentity, ManufacturerModelAndDomainRole) {
  ScriptedWindows win;
  win.wmi_class("Win32_ComputerSystem",
                json::parse(R"([{"Manufacturer": "", "Model": " Book 14\n", "DomainRole": 0}])"));
  win.wmi_class("Win32_BaseBoard", json::parse(R"([{"Manufacturer": "Acme Boards", "Model": null}])"));
  WindowsQueries queries(win);
  const json info = queries.get_computer_info();
  EXPECT_EQ(info["csp_data"], json::object());
  EXPECT_EQ(queries.get_computer_manufacturer(info), "Acme Boards");
  EXPECT_EQ(queries.get_computer_model(info), "Book 14");
  EXPECT_EQ(queries.get_domain_role(), 0);
  EXPECT_EQ(queries.get_computer_model(json::parse(R"({"BaseBoardProduct": "  ", "BaseBoardManufacturer": "X"})")),
            nullptr);
}

}  // namespace
}  // namespace holdra
