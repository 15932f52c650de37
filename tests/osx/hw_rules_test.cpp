// The macOS hardware collector's rules over tool outputs and property lists.
#include <gtest/gtest.h>

#include "core/base/constants.h"
#include "osx/hardware_collector.h"
#include "osx/status_collector.h"
#include "osx/osx_tools.h"

namespace holdra {
namespace {

TEST(VirtualVendorIn, TheFirstVendorOfTheOrderWins) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"\"Manufacturer\" = \"Apple Inc.\"", nullptr},
      {"\"Vendor Name\" = \"VMware, Inc.\"\n\"Manufacturer\" = \"Parallels\"", "VMware"},
      {"\"Manufacturer\" = \"Parallels\"\n\"Vendor Name\" = \"VirtualBox\"", "VirtualBox"},
      {"\"Manufacturer\" = \"Oracle Corporation\"", "Oracle"},
      {"\"Manufacturer\" = \"Xen\"", "Xen"},
      {"\"Manufacturer\" = \"vmware\"", nullptr},  // case-sensitive
      {"", nullptr},
  };
  for (const auto& [lines, vendor] : cases) EXPECT_EQ(virtual_vendor_in(lines), vendor) << lines;
}

TEST(MediaSpeed, OnlyAWholeNumber) {
  const std::vector<std::pair<json, json>> cases = {
      {"1000", 1000}, {"10", 10}, {"media:", nullptr}, {"", nullptr}, {nullptr, nullptr}, {"1000 MBit/s", nullptr}};
  for (const auto& [text, speed] : cases) EXPECT_EQ(media_speed(text), speed) << text;
}

TEST(BootVolumeFreeMb, TheFirstOfTheFourKeysInTheToolsOrder) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"   Container Free Space:  98.5 GB (98527383552 Bytes) (exactly 192436296 512-Byte-Units)\n", 93963},
      {"   Volume Free Space:  1.0 GB (1073741824 Bytes)\n   Container Free Space: 2.0 GB (2147483648 Bytes)\n",
       1024},
      {"   Container Available Space: 2.0 GB (2147483648 Bytes)\n   Volume Available Space: 1.0 GB (1073741824 Bytes)\n",
       2048},
      {"   Volume Used Space:  11.0 GB (11009519616 Bytes)\n", nullptr},
      {"   Container Free Space:  a lot\n", nullptr},
      {"", nullptr},
  };
  for (const auto& [text, mb] : cases) EXPECT_EQ(boot_volume_free_mb(text), mb) << text;
}

TEST(VolumeEncryption, FileVaultFirstThenEncryptionThenEncrypted) {
  const json filevault = {{"encrypted", true}, {"encryption_algorithm", "XTS_AES_128"}, {"encryption_program", "FILEVAULT"}};
  auto plain = [](json encrypted) {
    return json{{"encrypted", encrypted}, {"encryption_algorithm", ""}, {"encryption_program", ""}};
  };
  const std::vector<std::pair<json, json>> cases = {
      {{{"FileVault", true}}, filevault},
      {{{"FileVault", "Yes"}, {"Encryption", false}}, filevault},
      {{{"FileVault", false}, {"Encryption", true}}, plain(false)},
      {{{"Encrypted", "Yes"}}, plain(false)},
      {{{"Encryption", "maybe"}, {"Encrypted", "No"}}, plain(false)},
      {{{"FileVault", "No"}}, plain(nullptr)},
      {nullptr, plain(nullptr)},
  };
  for (const auto& [volume, expected] : cases) EXPECT_EQ(volume_encryption(volume), expected) << volume.dump();
}

TEST(InterfaceKinds, FromTheHardwarePortsElseTheFixedRule) {
  const json kinds = interface_kinds(
      "\nHardware Port: Wi-Fi\nDevice: en0\nEthernet Address: 78:4f:43:6a:1b:2c\n\n"
      "Hardware Port: USB 10/100/1000 LAN\nDevice: en7\n\n"
      "Hardware Port: Ethernet Adapter (en4)\nDevice: en4\n\n"
      "Hardware Port: Thunderbolt Bridge\nDevice: bridge0\n");
  EXPECT_EQ(kinds, (json{{"en0", "wifi"}, {"en7", "eth"}, {"en4", "eth"}, {"bridge0", "bridge0"}}));
  EXPECT_EQ(interface_kinds(""), json::object());
  EXPECT_EQ(default_interface_kind("en0"), NETWORK_TYPE_ETHERNET);
  EXPECT_EQ(default_interface_kind("en1"), NETWORK_TYPE_WIFI);
  EXPECT_EQ(default_interface_kind("en5"), "en5");
}

TEST(RamBanksOf, CapacityFromTheSizeInGigabytes) {
  const json banks = ram_banks_of(json::array({
      json{{"dimm_size", "8 GB"}, {"dimm_speed", "2400 MHz"}, {"dimm_type", "DDR4"}},
      json{{"SPMemoryDataType", "16 GB"}},
      json{{"dimm_size", "empty"}, {"dimm_speed", "empty"}},
      json{{"dimm_size", "0.5 GB"}},
  }));
  ASSERT_EQ(banks.size(), 4u);
  const std::vector<json> capacities = {8192, 16384, nullptr, 512};
  for (std::size_t i = 0; i < banks.size(); ++i) {
    EXPECT_EQ(banks[i]["capacity"], capacities[i]) << i;
    EXPECT_EQ(banks[i]["bank"], "BANK " + std::to_string(i + 1));
    EXPECT_EQ(banks[i]["width"], 0);
  }
  EXPECT_EQ(banks[0]["speed"], 2400);
  EXPECT_EQ(banks[2]["speed"], nullptr);
  EXPECT_EQ(banks[1]["type"], nullptr);
}

TEST(ParsePlist, XmlAndBinaryListsAndTheirErrors) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>a</key><integer>-3</integer>"
      "<key>b</key><array><true/><real>1.5</real><string>R&amp;D \xc3\xa9</string></array>"
      "<key>d</key><date>2021-02-03T04:05:06Z</date><key>x</key><data>AAE=</data></dict></plist>";
  EXPECT_EQ(parse_plist(xml), (json{{"a", -3},
                                    {"b", json::array({true, 1.5, "R&D \xc3\xa9"})},
                                    {"d", "2021-02-03T04:05:06Z"},
                                    {"x", "AAE="}}));
  // bplist00: the dictionary {"CFBundleIdentifier": "com.example.app"}.
  std::string binary;
  const std::string hex = "62706c6973743030d101025f1012434642756e646c654964656e7469666965725f100f636f6d2e6578616d706c652e617070080b200000000000000101000000000000000300000000000000000000000000000032";
  for (std::size_t i = 0; i < hex.size(); i += 2) binary += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(parse_plist(binary), (json{{"CFBundleIdentifier", "com.example.app"}}));
  for (const std::string bad : {"", "not a list", "<plist><dict><key>a</key>", "bplist00\x01"})
    EXPECT_THROW(parse_plist(bad), PlistError) << bad;
}

TEST(ProfilerItems, TheFirstDataTypesItems) {
  EXPECT_EQ(profiler_items(json::array({json{{"_items", json::array({1})}}})), json::array({1}));
  for (const json bad : {json(nullptr), json::array(), json::array({1}), json::array({json::object()})})
    EXPECT_THROW(profiler_items(bad), PlistError) << bad.dump();
}

}  // namespace
}  // namespace holdra

namespace holdra {
namespace {

TEST(VmStat, InactivePagesTimesThePageSizeItPrints) {
  struct Case {
    std::string output;
    std::optional<std::int64_t> mb;
  };
  const std::string intel = "Mach Virtual Memory Statistics: (page size of 4096 bytes)\n";
  const std::string arm = "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n";
  const std::vector<Case> cases = {
      {intel + "Pages free:   100.\nPages inactive:   262144.\nSwapouts:   1.\n", 1024},
      {arm + "Pages free:   100.\nPages inactive:   262144.\nSwapouts:   1.\n", 4096},
      {"Some other first line\nPages inactive:   262144.\nSwapouts:   1.\n", 1024},  // 4096 when not printed
      {arm + "Pages free:   100.\nSwapouts:   1.\n", std::nullopt},
      // The last line is not read.
      {arm + "Pages free:   100.\nPages inactive:   262144.\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vm_stat_available_mb(c.output), c.mb) << c.output;
  EXPECT_EQ(vm_stat_page_size(arm), 16384);
  EXPECT_EQ(vm_stat_page_size(""), 4096);
  for (const std::string bad : {arm + "Pages inactive:   many.\nSwapouts:   1.\n",
                                arm + "Pages inactive:   9223372036854775807.\nSwapouts:   1.\n"})
    EXPECT_THROW(vm_stat_available_mb(bad), HoldraError) << bad;
}

TEST(TeamviewerClientId, AnIntegerClientId) {
  EXPECT_EQ(teamviewer_client_id("<plist><dict><key>ClientID</key><integer>42</integer></dict></plist>"), 42);
  EXPECT_EQ(teamviewer_client_id("<plist><dict><key>ClientID</key><string>42</string></dict></plist>"), std::nullopt);
  EXPECT_EQ(teamviewer_client_id("<plist><array/></plist>"), std::nullopt);
  EXPECT_THROW(teamviewer_client_id("garbage"), PlistError);
}

}  // namespace
}  // namespace holdra
