// The pure pieces of the Windows hardware collector, by tables of cases.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/constants.h"
#include "support/log_capture.h"
#include "support/scripted_windows.h"
#include "windows/hardware_collector.h"

namespace holdra {
namespace {

json identifier(json vendor, json device, json sub_vendor, json sub_device, json kind) {
  json record = empty_device_identifier(std::move(kind));
  record["vendor_id"] = std::move(vendor);
  record["device_id"] = std::move(device);
  record["subsystem_vendor_id"] = std::move(sub_vendor);
  record["subsystem_device_id"] = std::move(sub_device);
  return record;
}

TEST(VendorDeviceParser, CutsTheIdentifiersOfPciAndUsbDevices) {
  const std::vector<std::pair<std::string, json>> cases = {
      {R"(PCI\VEN_8086&DEV_9D70&SUBSYS_225F17AA&REV_21\3&11583659&0&FB)",
       identifier("8086", "9D70", "225F", "17AA", "pci")},
      {R"(pci\VEN_10DE&DEV_1C8D\4&1)", identifier("10DE", "1C8D", nullptr, nullptr, "pci")},
      // High-definition audio reads as PCI; its function part is not an identifier.
      {R"(HDAUDIO\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_17AA225F&REV_1000\4&2b5a3e2&0&0001)",
       identifier("10EC", "0256", "17AA", "225F", "pci")},
      {R"(USB\VID_046D&PID_C52B\5&3A9C)", identifier(nullptr, nullptr, nullptr, nullptr, "usb")},
      // Another bus: no kind, no identifiers.
      {R"(SCSI\DISK&VEN_NVME&PROD_SAMSUNG_MZVLB512\5&1)", empty_device_identifier(nullptr)},
      {R"(ACPI\GENUINEINTEL_-_INTEL64_FAMILY_6\_0)", empty_device_identifier(nullptr)},
      {"", empty_device_identifier(nullptr)},
      // A prefix two components share is not taken.
      {R"(PCI\VEN_1&VEN_2&DEV_3\x)", identifier(nullptr, "3", nullptr, nullptr, "pci")},
      // A component without an underscore logs and leaves its field null.
      {R"(PCI\VEN&DEV_3\x)", identifier(nullptr, "3", nullptr, nullptr, "pci")},
      {R"(PCI\VEN_1&SUBSYS_12\x)", identifier("1", nullptr, "12", "", "pci")},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(VendorDeviceParser::parse(text), expected) << text;
  EXPECT_THROW(VendorDeviceParser::parse("ROOT"), HoldraError);
}

TEST(VendorDeviceParser, TheCollectorAddsTheDefaultKindOrGivesAnEmptyMap) {
  testing::ScriptedWindows win;
  const WindowsHardwareCollector collector(win);
  EXPECT_EQ(collector._get_vendor_device_info(json(""), "printer"), empty_device_identifier("printer"));
  EXPECT_EQ(collector._get_vendor_device_info(json(R"(SWD\PRINTENUM\{1})"), "printer"),
            empty_device_identifier("printer"));
  EXPECT_EQ(collector._get_vendor_device_info(json(R"(USB\VID_1&PID_2\3)"), "printer")["kind"], "usb");
  EXPECT_EQ(collector._get_vendor_device_info(json("NOBACKSLASH"), "printer"), json::object());
  EXPECT_EQ(collector._get_vendor_device_info(json(nullptr), "cpu"), empty_device_identifier("cpu"));
}

TEST(GenericDiskManufacturer, ThePlaceholderInAnyLanguageButNoMaker) {
  const std::vector<std::pair<json, bool>> cases = {
      // The generic disk driver's maker as Windows names it in its languages.
      {std::string(DISK_DEFAULT_MANUFACTURER_STR), true},
      {"(Lecteurs de disque standard)", true},
      {"(Standardlaufwerke)", true},
      {"(Unidades de disco estándar)", true},
      {"  (Standard disk drives)\t", true},
      // Makers, and texts that only hold parentheses.
      {"Samsung Electronics Co., Ltd", false},
      {"Acme (Storage Division)", false},
      {"(Standard) Acme", false},
      {"(a) (b)", false},
      {"()", true},
      {"(", false},
      {"", false},
      {nullptr, false},
      {42, false},
  };
  for (const auto& [manufacturer, generic] : cases)
    EXPECT_EQ(is_generic_disk_manufacturer(manufacturer), generic) << manufacturer;
}

TEST(TpmOutput, KeysValuesAndBooleans) {
  const std::string output =
      "\r\n"
      "IsActivated_InitialValue    : True\r\n"
      "IsEnabled_InitialValue      : TRUE\r\n"
      "IsOwned_InitialValue        : False\r\n"
      "ManufacturerVersion         : 7.2.1.0\r\n"
      "SpecVersion                 : 2.0, 0, 1.16\r\n"
      "PhysicalPresenceVersionInfo : 1.3\r\n"
      "Odd                         : a:b:c\r\n"
      "no colon here\r\n";
  EXPECT_EQ(parse_tpm_output(output),
            json::parse(R"({"activated": true, "enabled": true, "owned": null, "version": "2.0, 0, 1.16"})"));
  EXPECT_EQ(parse_tpm_output(""),
            json::parse(R"({"activated": null, "enabled": null, "owned": null, "version": null})"));
  // A later line with the same key wins.
  EXPECT_EQ(parse_tpm_output("IsEnabled_InitialValue : true\nIsEnabled_InitialValue : false\n")["enabled"], nullptr);
  EXPECT_EQ(parse_tpm_output("SpecVersion :\n")["version"], nullptr);
}

TEST(EncryptableVolumes, BitLockerFactsByDriveLetter) {
  EXPECT_EQ(encryptable_volumes_of(json::parse(R"([
              {"DriveLetter": "C:", "EncryptionMethod": 6, "ProtectionStatus": 1},
              {"DriveLetter": "D:", "EncryptionMethod": 0, "ProtectionStatus": 0},
              {"DriveLetter": "E:"}])")),
            json::parse(R"({
              "C:": {"encrypted": true, "encryption_algorithm": "XTS_AES_128", "encryption_program": "BITLOCKER"},
              "D:": {"encrypted": false, "encryption_algorithm": null, "encryption_program": ""},
              "E:": {"encrypted": null, "encryption_algorithm": null, "encryption_program": ""}})"));
  EXPECT_THROW(encryptable_volumes_of(json::parse(R"([{"DriveLetter": "C:", "EncryptionMethod": 8}])")),
               std::out_of_range);
  EXPECT_THROW(encryptable_volumes_of(json::parse(R"([{"DriveLetter": "C:", "ProtectionStatus": 3}])")),
               std::out_of_range);
}

TEST(VirtualVendor, ModelFirstThenTheManufacturerOfAVirtualMachine) {
  const auto wmi_map = [](json board_model, json system_manufacturer, json system_model) {
    return json{{"mb_data", {{"Manufacturer", nullptr}, {"Model", std::move(board_model)}}},
                {"c_data", {{"Manufacturer", std::move(system_manufacturer)}, {"Model", std::move(system_model)}}},
                {"se_data", json::object()}};
  };
  EXPECT_EQ(virtual_vendor_of(wmi_map(nullptr, "Microsoft Corporation", "Virtual Machine")), HYPERV_STR);
  EXPECT_EQ(virtual_vendor_of(wmi_map(nullptr, "Acme Cloud", " virtual machine ")), "Acme Cloud");
  EXPECT_EQ(virtual_vendor_of(wmi_map(nullptr, "VMware, Inc.", "VMware Virtual Platform")), VMWARE_STR);
  EXPECT_EQ(virtual_vendor_of(wmi_map(nullptr, "innotek GmbH", "VirtualBox")), VIRTUALBOX_STR);
  EXPECT_EQ(virtual_vendor_of(wmi_map(nullptr, "Xen", "HVM domU")), XEN_STR);
  EXPECT_EQ(virtual_vendor_of(wmi_map(nullptr, "Acme Computers", "Book 14")), nullptr);
  EXPECT_EQ(virtual_vendor_of(wmi_map(nullptr, nullptr, "Virtual Machine")), nullptr);
  EXPECT_EQ(virtual_vendor_of(json{{"BaseBoardProduct", "Virtual Machine"},
                                   {"BaseBoardManufacturer", "Microsoft Corporation"}}),
            HYPERV_STR);
}

TEST(MotherboardParser, ChassisAndNamesFromEitherSource) {
  const json wmi = json::parse(R"({
    "mb_data": {"Manufacturer": "", "SerialNumber": "MB-1", "Product": null, "Model": "Board 2"},
    "c_data": {"Manufacturer": "Acme", "Model": "Book"},
    "se_data": {"ChassisTypes": [10, 3], "Manufacturer": "Acme Enclosures"}})");
  const MotherboardParser parser(wmi);
  EXPECT_EQ(parser.get_serial(), "MB-1");
  EXPECT_EQ(parser.get_chassis(), 10);
  EXPECT_EQ(parser.get_manufacturer(), "Acme");
  EXPECT_EQ(parser.get_model(), "Board 2");
  for (const char* types : {"null", "[]", "[0]", "[\"x\"]"}) {
    json map = wmi;
    map["se_data"]["ChassisTypes"] = json::parse(types);
    EXPECT_EQ(MotherboardParser(map).get_chassis(), 2) << types;
  }
  json no_types = wmi;
  no_types["se_data"].erase("ChassisTypes");
  EXPECT_EQ(MotherboardParser(no_types).get_chassis(), 2);
  const MotherboardParser registry(json{{"BaseBoardProduct", "B450"}, {"BaseBoardManufacturer", "Acme"}});
  EXPECT_EQ(registry.get_serial(), nullptr);
  EXPECT_EQ(registry.get_model(), "B450");
  EXPECT_EQ(registry.get_manufacturer(), "Acme");
  EXPECT_EQ(registry.get_chassis(), 2);
}

}  // namespace
}  // namespace holdra
