// Text tables for the pure parsers of the Linux hardware and storage readers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "linux/cups.h"
#include "linux/dmidecode.h"
#include "linux/edid.h"
#include "linux/hardware_collector.h"
#include "linux/storage.h"
#include "linux/udev.h"
#include "scripted_calls.h"
#include "support/log_capture.h"

namespace holdra {
namespace {

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---- dmidecode -----------------------------------------------------------------

struct DmiCase {
  std::string name;
  std::string text;
  json expected;
};

class DmidecodeParse : public ::testing::TestWithParam<DmiCase> {};

TEST_P(DmidecodeParse, Table) { EXPECT_EQ(parse_dmidecode(GetParam().text), GetParam().expected); }

const std::string BIOS_AND_SYSTEM =
    "# dmidecode 3.4\n"
    "Getting SMBIOS data from sysfs.\n"
    "SMBIOS 3.1.1 present.\n"
    "Table at 0x7AEA5000.\n"
    "\n"
    "Handle 0x0000, DMI type 0, 26 bytes\n"
    "BIOS Information\n"
    "\tVendor: Dell Inc.\n"
    "\tVersion: 1.22.0\n"
    "\tRelease Date: 03/14/2019\n"
    "\tCharacteristics:\n"
    "\t\tPCI is supported\n"
    "\t\tBIOS is upgradeable\n"
    "\tBIOS Revision: 1.22\n"
    "\n"
    "Handle 0x0001, DMI type 1, 27 bytes\n"
    "System Information\n"
    "\tManufacturer: Dell Inc.\n"
    "\tProduct Name: OptiPlex 7060\n"
    "\tSerial Number: 4KX2DN2  \n"
    "\tSKU Number: \n"
    "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DmidecodeParse,
    ::testing::Values(
        DmiCase{"banner_fields_and_lists", BIOS_AND_SYSTEM,
                json::parse(R"({"BIOS Information": [{"Vendor": "Dell Inc.", "Version": "1.22.0",
                    "Release Date": "03/14/2019", "Characteristics": ["PCI is supported", "BIOS is upgradeable"],
                    "BIOS Revision": "1.22"}],
                  "System Information": [{"Manufacturer": "Dell Inc.", "Product Name": "OptiPlex 7060",
                    "Serial Number": "4KX2DN2", "SKU Number": []}]})")},
        DmiCase{"records_of_one_title_in_order",
                "Handle 0x0040, DMI type 17, 40 bytes\nMemory Device\n\tSize: 8192 MB\n\tLocator: DIMM1\n\n"
                "Handle 0x0041, DMI type 17, 40 bytes\nMemory Device\n\tSize: No Module Installed\n"
                "\tLocator: DIMM2\n\n",
                json::parse(R"({"Memory Device": [{"Size": "8192 MB", "Locator": "DIMM1"},
                                                  {"Size": "No Module Installed", "Locator": "DIMM2"}]})")},
        DmiCase{"a_valued_field_followed_by_items_becomes_a_list",
                "Handle 0x0004, DMI type 4, 48 bytes\nProcessor Information\n\tFlags: x\n\t\tFPU\n\t\tVME\n\n",
                json::parse(R"({"Processor Information": [{"Flags": ["FPU", "VME"]}]})")},
        DmiCase{"short_structures_are_ignored",
                "Handle 0x0044, DMI type 32, 20 bytes\nSystem Boot Information\n\tStatus: No errors detected\n\n"
                "Handle 0x0045, DMI type 127, 4 bytes\nEnd Of Table\n\n",
                json::object()},
        DmiCase{"lines_without_one_or_two_tabs_are_ignored",
                "Handle 0x0002, DMI type 2, 15 bytes\nBase Board Information\n\tManufacturer: ACME\n"
                "no tab: here\n\t\t\tthree tabs\n\tProduct Name: 0X1234\n\n",
                json::parse(R"({"Base Board Information": [{"Manufacturer": "ACME", "Product Name": "0X1234"}]})")},
        DmiCase{"text_between_structures_belongs_to_none",
                "Handle 0x0002, DMI type 2, 15 bytes\nBase Board Information\n\tA: 1\n\tB: 2\n\n"
                "stray\n\tC: 3\n\n",
                json::parse(R"({"Base Board Information": [{"A": "1", "B": "2"}]})")},
        DmiCase{"a_structure_cut_short_by_the_next_handle_is_dropped",
                "Handle 0x0002, DMI type 2, 15 bytes\nBase Board Information\n\tA: 1\n\tB: 2\n"
                "Handle 0x0003, DMI type 3, 22 bytes\nChassis Information\n\tType: Desktop\n\tLock: Not Present\n\n",
                json::parse(R"({"Chassis Information": [{"Type": "Desktop", "Lock": "Not Present"}]})")},
        DmiCase{"an_unterminated_last_structure_is_not_read",
                "Handle 0x0003, DMI type 3, 22 bytes\nChassis Information\n\tType: Desktop\n\tLock: Not Present\n",
                json::object()},
        DmiCase{"value_with_colons_keeps_them",
                "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n\tUUID: 4c4c4544-004b\n"
                "\tWake-up Type: Power Switch\n\tFamily: A:B\n\n",
                json::parse(R"({"System Information": [{"UUID": "4c4c4544-004b", "Wake-up Type": "Power Switch",
                                                        "Family": "A:B"}]})")},
        DmiCase{"no_rights_to_the_table",
                "# dmidecode 3.4\n/sys/firmware/dmi/tables/smbios_entry_point: Permission denied\n"
                "Scanning /dev/mem for entry point.\n/dev/mem: Permission denied\n",
                json::object()}),
    case_name<DmiCase>);

TEST(DmidecodeParseErrors, ALineThatIsNotUtf8Fails) {
  EXPECT_THROW(parse_dmidecode("Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n\tA: \xff\xfe\n\tB: 1\n\n"),
               HoldraError);
}

struct IntCase {
  std::string name;
  json value;
  std::size_t index;
  std::int64_t expected;
};

class ParseInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(ParseInt, Table) { EXPECT_EQ(parse_int(GetParam().value, GetParam().index), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, ParseInt,
                         ::testing::Values(IntCase{"speed", "2400 MT/s", 0, 2400},
                                           IntCase{"unknown", "Unknown", 0, 0},
                                           IntCase{"second_word", "Core 12 threads", 1, 12},
                                           IntCase{"past_the_words", "64 bits", 2, 0},
                                           IntCase{"not_text", nullptr, 0, 0},
                                           IntCase{"negative", "-1", 0, -1},
                                           IntCase{"number_with_suffix", "3200MHz", 0, 0}),
                         case_name<IntCase>);

TEST(GetDmiField, LooksUpTheGivenTable) {
  testing::ScriptedCalls sys;  // a given table is never read again
  const json table = parse_dmidecode(BIOS_AND_SYSTEM);
  EXPECT_EQ(get_dmi_field(sys, "System Information", "Product Name", 0, table), "OptiPlex 7060");
  EXPECT_EQ(get_dmi_field(sys, "System Information", "UUID", 0, table), nullptr);
  EXPECT_THROW(get_dmi_field(sys, "Chassis Information", "Type", 0, table), HoldraError);
  EXPECT_THROW(get_dmi_field(sys, "System Information", "Product Name", 1, table), HoldraError);
  EXPECT_TRUE(sys.ran.empty());
}

TEST(GetDmiField, WithoutATableReadsAFreshOne) {
  testing::ScriptedCalls sys;
  sys.commands[{"which", "dmidecode"}] = testing::ScriptedCalls::output("/usr/sbin/dmidecode\n");
  sys.commands[{"dmidecode"}] = testing::ScriptedCalls::output(BIOS_AND_SYSTEM);
  EXPECT_EQ(get_dmi_field(sys, "BIOS Information", "Vendor"), "Dell Inc.");
  EXPECT_EQ(get_dmi_field(sys, "BIOS Information", "Vendor", 0, json::object()), "Dell Inc.");
  EXPECT_EQ(sys.ran.size(), 4u);
}

TEST(ReadDmidecodeData, FallsBackToTheAgentsOwnCopyAndFailsWhenNeitherStarts) {
  testing::ScriptedCalls sys;
  sys.commands[{"which", "dmidecode"}] = testing::ScriptedCalls::output("", 1);
  sys.commands[{bundled_dmidecode_path()}] = testing::ScriptedCalls::output(BIOS_AND_SYSTEM);
  EXPECT_EQ(read_dmidecode_data(sys)["BIOS Information"][0]["Version"], "1.22.0");

  sys.commands.erase({bundled_dmidecode_path()});
  EXPECT_THROW(read_dmidecode_data(sys), HoldraError);
  sys.commands.clear();  // no `which` either
  EXPECT_THROW(read_dmidecode_data(sys), HoldraError);
}

// ---- DMI-derived values ------------------------------------------------------------

struct ValueCase {
  std::string name;
  std::function<json()> value;
  json expected;
};

class DmiValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DmiValues, Table) { EXPECT_EQ(GetParam().value(), GetParam().expected); }

json bios_date(std::string_view text) {
  auto date = parse_bios_date(text);
  return date ? json(*date) : json(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DmiValues,
    ::testing::Values(
        ValueCase{"vmware", [] { return virtual_vendor("VMware Virtual Platform", "VMware, Inc."); }, "VMware"},
        ValueCase{"virtual_machine_names_its_maker",
                  [] { return virtual_vendor("  virtual machine ", "Microsoft Corporation"); },
                  "Microsoft Corporation"},
        ValueCase{"virtualbox", [] { return virtual_vendor("VirtualBox", "innotek GmbH"); }, "VirtualBox"},
        ValueCase{"kvm", [] { return virtual_vendor("KVM", "Red Hat"); }, "KVM"},
        ValueCase{"bochs", [] { return virtual_vendor("Bochs", "Bochs"); }, "Bochs"},
        ValueCase{"xen_hvm", [] { return virtual_vendor("HVM domU", "Xen"); }, nullptr},
        ValueCase{"xen", [] { return virtual_vendor("Xen HVM domU", "Xen"); }, "Xen"},
        ValueCase{"the_last_match_wins", [] { return virtual_vendor("KVM on Xen", "x"); }, "Xen"},
        ValueCase{"physical", [] { return virtual_vendor("OptiPlex 7060", "Dell Inc."); }, nullptr},
        ValueCase{"no_product", [] { return virtual_vendor(nullptr, "Dell Inc."); }, nullptr},
        ValueCase{"date", [] { return bios_date("03/14/2019"); }, "2019-03-14"},
        ValueCase{"date_single_digits", [] { return bios_date("3/4/2019"); }, "2019-03-04"},
        ValueCase{"date_iso_is_not_read", [] { return bios_date("2019-03-14"); }, nullptr},
        ValueCase{"date_day_first_is_not_read", [] { return bios_date("14/03/2019"); }, nullptr},
        ValueCase{"date_impossible_day", [] { return bios_date("02/30/2019"); }, nullptr},
        ValueCase{"date_two_digit_year", [] { return bios_date("03/14/19"); }, nullptr},
        ValueCase{"laptop", [] { return chassis_format("Laptop"); }, "notebook"},
        ValueCase{"sub_notebook", [] { return chassis_format("Sub Notebook"); }, "notebook"},
        ValueCase{"portable", [] { return chassis_format("Portable"); }, "notebook"},
        ValueCase{"notebook", [] { return chassis_format("Notebook"); }, "notebook"},
        ValueCase{"convertible", [] { return chassis_format("Convertible"); }, "desktop"},
        ValueCase{"tablet", [] { return chassis_format("Tablet"); }, "desktop"},
        ValueCase{"tower", [] { return chassis_format("Tower"); }, "desktop"},
        ValueCase{"no_type", [] { return chassis_format(nullptr); }, nullptr}),
    case_name<ValueCase>);

TEST(RamBanks, SkipsEmptyAndUnknownBanksAndNullsUnspecifiedLocators) {
  testing::LogCapture logs;
  testing::ScriptedCalls sys;
  const json table = parse_dmidecode(
      "Handle 0x0040, DMI type 17, 40 bytes\nMemory Device\n\tData Width: 64 bits\n\tSize: 16 GB\n"
      "\tBank Locator: BANK 0\n\tType: DDR4\n\tManufacturer: Samsung\n\tSerial Number: 12345678\n"
      "\tPart Number: M471A2K43CB1-CTD\n\tConfigured Clock Speed: 2667 MT/s\n\n"
      "Handle 0x0041, DMI type 17, 40 bytes\nMemory Device\n\tSize: No Module Installed\n"
      "\tBank Locator: BANK 1\n\tType: Unknown\n\n"
      "Handle 0x0042, DMI type 17, 40 bytes\nMemory Device\n\tSize: 8192 MB\n\tBank Locator: BANK 2\n"
      "\tType: Unknown\n\n"
      "Handle 0x0043, DMI type 17, 40 bytes\nMemory Device\n\tSize: 512 kB\n\tBank Locator: Not Specified\n"
      "\tType: DDR4\n\n"
      "Handle 0x0044, DMI type 17, 40 bytes\nMemory Device\n\tSize: 4096 MB\n\tBank Locator: Not Specified\n"
      "\tData Width: Unknown\n\n");
  ValueGuard guard(*get_logger("test"), false);
  EXPECT_EQ(ram_banks(sys, table, guard), json::parse(R"([
      {"capacity": 16384, "bank": "BANK 0", "speed": 2667, "type": "DDR4", "width": 64, "serial": "12345678",
       "device_identifier": {"vendor_id": null, "device_id": null, "vendor_name": "Samsung",
         "device_name": "M471A2K43CB1-CTD", "subsystem_vendor_id": null, "subsystem_device_id": null,
         "kind": "ram_bank"}},
      {"capacity": 4096, "bank": null, "speed": null, "type": null, "width": null, "serial": null,
       "device_identifier": {"vendor_id": null, "device_id": null, "vendor_name": null, "device_name": null,
         "subsystem_vendor_id": null, "subsystem_device_id": null, "kind": "ram_bank"}}])"));
  EXPECT_EQ(ram_banks(sys, parse_dmidecode(BIOS_AND_SYSTEM), guard), json::array());
}

struct RamSpeedCase {
  std::string name;
  std::string speed_lines;
  json expected;
};

class RamSpeed : public ::testing::TestWithParam<RamSpeedCase> {};

TEST_P(RamSpeed, FromTheConfiguredSpeedUnderEitherName) {
  testing::LogCapture logs;
  testing::ScriptedCalls sys;
  const json table = parse_dmidecode("Handle 0x0040, DMI type 17, 40 bytes\nMemory Device\n\tSize: 8 GB\n"
                                     "\tType: DDR4\n\tSpeed: 3200 MT/s\n" +
                                     GetParam().speed_lines + "\n");
  ValueGuard guard(*get_logger("test"), false);
  const json banks = ram_banks(sys, table, guard);
  ASSERT_EQ(banks.size(), 1u);
  EXPECT_EQ(banks[0]["speed"], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RamSpeed,
    ::testing::Values(
        RamSpeedCase{"older_dmidecode", "\tConfigured Clock Speed: 2666 MT/s\n", 2666},
        RamSpeedCase{"dmidecode_3_2_and_later", "\tConfigured Memory Speed: 2400 MT/s\n", 2400},
        RamSpeedCase{"the_older_name_first", "\tConfigured Clock Speed: 2133 MT/s\n\tConfigured Memory Speed: 2400 MT/s\n",
                     2133},
        RamSpeedCase{"unknown", "\tConfigured Memory Speed: Unknown\n", nullptr},
        RamSpeedCase{"neither", "", nullptr}),
    case_name<RamSpeedCase>);

// ---- udev and sysfs devices ----------------------------------------------------------

struct UdevCase {
  std::string name;
  std::string text;
  json expected;
};

class UdevadmParse : public ::testing::TestWithParam<UdevCase> {};

TEST_P(UdevadmParse, Table) { EXPECT_EQ(parse_udevadm_properties(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, UdevadmParse,
    ::testing::Values(
        UdevCase{"network_interface",
                 "DEVPATH=/devices/pci0000:00/0000:00:1f.6/net/eno1\nINTERFACE=eno1\nIFINDEX=2\n"
                 "ID_MODEL_FROM_DATABASE=Ethernet Connection (7) I219-LM\nID_NET_NAME_ONBOARD=eno1\n",
                 json::parse(R"({"DEVPATH": "/devices/pci0000:00/0000:00:1f.6/net/eno1", "INTERFACE": "eno1",
                   "IFINDEX": "2", "ID_MODEL_FROM_DATABASE": "Ethernet Connection (7) I219-LM",
                   "ID_NET_NAME_ONBOARD": "eno1"})")},
        UdevCase{"split_at_the_first_equals_and_stripped",
                 "  ID_PATH = pci-0000:00:17.0-ata-1 \r\nLINK=a=b\n", json::parse(R"({"ID_PATH":
                 "pci-0000:00:17.0-ata-1", "LINK": "a=b"})")},
        UdevCase{"other_lines_ignored", "\nno equals here\n\nDEVTYPE=wlan", json::parse(R"({"DEVTYPE": "wlan"})")},
        UdevCase{"later_value_wins", "A=1\nA=2\n", json::parse(R"({"A": "2"})")},
        UdevCase{"empty", "", json::object()}),
    case_name<UdevCase>);

TEST(DeviceInfo, IdsFromSysfsAndTheKindFromUeventAndLsusb) {
  testing::LogCapture logs;
  testing::ScriptedCalls sys;
  const std::string card = "/sys/class/sound/card1";
  sys.files[card + "/device/vendor"] = "0x046d\n";
  sys.files[card + "/device/device"] = "0x0a44\n";
  sys.files[card + "/device/uevent"] = "DRIVER=snd-usb-audio\nPRODUCT=46d/a44/1\n";
  sys.commands[{"lsusb"}] =
      testing::ScriptedCalls::output("Bus 001 Device 004: ID 046d:0a44 Logitech, Inc. Headset H390\n");
  EXPECT_EQ(device_info(sys, card, "audio"), json::parse(R"({"vendor_id": "046d", "device_id": "0a44",
      "vendor_name": null, "device_name": null, "subsystem_vendor_id": null, "subsystem_device_id": null,
      "kind": "usb"})"));

  const std::string pci = "/sys/class/net/eno1";
  sys.files[pci + "/device/vendor"] = "0x8086\n";
  sys.files[pci + "/device/device"] = "0x15bb\n";
  sys.files[pci + "/device/subsystem_vendor"] = "0x1028\n";
  sys.files[pci + "/device/subsystem_device"] = "0x085a\n";
  sys.files[pci + "/device/uevent"] = "DRIVER=e1000e\nPCI_CLASS=20000\nPCI_ID=8086:15BB\n";
  EXPECT_EQ(device_info(sys, pci, "network"), json::parse(R"({"vendor_id": "8086", "device_id": "15bb",
      "vendor_name": null, "device_name": null, "subsystem_vendor_id": "1028", "subsystem_device_id": "085a",
      "kind": "pci"})"));
  EXPECT_EQ(logs.count(LogLevel::WARNING), 0);

  // Nothing readable and no lsusb: the default kind, two warnings.
  sys.commands.clear();
  EXPECT_EQ(device_info(sys, "/sys/class/graphics/fb0", "video"), empty_device_identifier("video"));
  EXPECT_THAT(logs.text(), ::testing::HasSubstr("Cannot check if is a pci device on video"));
  EXPECT_THAT(logs.text(), ::testing::HasSubstr("Cannot check if is a usb device on video"));
}

// ---- printers.conf -----------------------------------------------------------------------

struct PrintersCase {
  std::string name;
  std::string text;
  std::vector<ConfPrinter> expected;
};

class PrintersConfParse : public ::testing::TestWithParam<PrintersCase> {};

TEST_P(PrintersConfParse, Table) { EXPECT_EQ(parse_printers_conf(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintersConfParse,
    ::testing::Values(
        PrintersCase{"hostname_ip_and_neither",
                     "# Printer configuration file for CUPS v2.4.2\n# Written by cupsd\n"
                     "<DefaultPrinter Office_Laser>\nUUID urn:uuid:1\nInfo Office Laser 2nd Floor\n"
                     "Location Room 201\nDeviceURI hp:/net/HP_LaserJet_Pro_M404?hostname=PRN-201.local\n"
                     "State Idle\n</DefaultPrinter>\n"
                     "<Printer Label>\nInfo Label Printer\nDeviceURI hp:/net/OfficeJet_Pro?ip=192.168.1.20\n</Printer>\n"
                     "<Printer PDF>\nInfo Print to PDF\nDeviceURI ipp://localhost/printers/pdf\n</Printer>\n",
                     {{"Office Laser 2nd Floor", "prn-201.local"},
                      {"Label Printer", "192.168.1.20"},
                      {"Print to PDF", std::nullopt}}},
        PrintersCase{"tags_in_any_case", "<Printer A>\nDEVICEURI hp:/net/A?HostName=Host.Example\n</Printer>\n",
                     {{std::nullopt, "host.example"}}},
        PrintersCase{"an_ip_tag_anywhere_in_the_uri", "<Printer A>\nDeviceURI lpd://q?zip=10.0.0.9\n</Printer>\n",
                     {{std::nullopt, "10.0.0.9"}}},
        PrintersCase{"later_lines_overwrite",
                     "<Printer A>\nInfo First\nInfo Second Name\n</Printer>\n", {{"Second Name", std::nullopt}}},
        PrintersCase{"a_section_with_neither_gives_none",
                     "<Printer A>\nLocation Hall\nDeviceURI usb://Brother/HL-L2350DW\n</Printer>\n", {}},
        PrintersCase{"empty", "", {}}),
    case_name<PrintersCase>);

TEST(PrinterRecord, VirtualOnlyForTheKnownPortsAndNullWithoutPort) {
  EXPECT_EQ(printer_record({"Fax", "shrfax:"}), json::parse(R"({"port": "shrfax:", "is_virtual": true,
      "device_identifier": {"vendor_id": null, "device_id": null, "vendor_name": null, "device_name": "Fax",
      "subsystem_vendor_id": null, "subsystem_device_id": null, "kind": "printer"}})"));
  EXPECT_EQ(printer_record({"Laser", "10.0.0.9"})["is_virtual"], nullptr);
  EXPECT_EQ(printer_record({"PDF", std::nullopt})["port"], nullptr);
  EXPECT_EQ(printer_record({"PDF", std::nullopt})["is_virtual"], nullptr);
}

// ---- EDID ----------------------------------------------------------------------------------

struct EdidCase {
  std::string name;
  std::string bytes;
  std::string expected;
};

class EdidHex : public ::testing::TestWithParam<EdidCase> {};

TEST_P(EdidHex, Table) { EXPECT_EQ(edid_to_hex(GetParam().bytes), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, EdidHex,
                         ::testing::Values(EdidCase{"header", std::string("\x00\xff\xff\xff\xff\xff\xff\x00", 8),
                                                    "00ffffffffffff00"},
                                           EdidCase{"lower_case_two_digits", "\x10\xAC\x0a", "10ac0a"},
                                           EdidCase{"empty", "", ""}),
                         case_name<EdidCase>);

}  // namespace
}  // namespace holdra
