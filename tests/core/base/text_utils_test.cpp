#include "core/base/text_utils.h"

#include <gtest/gtest.h>

#include "core/base/errors.h"

namespace holdra {
namespace {

TEST(SanitizeStr, TrimsBlanksAndLineEnds) {
  const struct {
    json value;
    std::string_view expected;
  } cases[] = {
      {" \t value \r\n", "value"},
      {"in side", "in side"},
      {"\n\n", ""},
      {"\vkept\f", "\vkept\f"},
      {42, "42"},
      {true, "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_str(c.value), c.expected) << c.value;
}

TEST(CompareDicts, DeepEquality) {
  const struct {
    const char* name;
    json a, b;
    bool equal;
  } cases[] = {
      {"same maps in another key order", json::parse(R"({"a":1,"b":{"x":[1,2],"y":"t"}})"),
       json::parse(R"({"b":{"y":"t","x":[1,2]},"a":1})"), true},
      {"nested value differs", json::parse(R"({"a":{"b":1}})"), json::parse(R"({"a":{"b":2}})"), false},
      {"extra key", json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})"), false},
      {"same size, other key", json::parse(R"({"a":1})"), json::parse(R"({"b":1})"), false},
      {"int against float", json::parse(R"({"a":1})"), json::parse(R"({"a":1.0})"), false},
      {"bool against int", json::parse(R"({"a":true})"), json::parse(R"({"a":1})"), false},
      {"negative and positive integers are one kind", json::parse(R"({"a":-1})"), json::parse(R"({"a":-1})"), true},
      {"map against list", json::object(), json::array(), false},
      {"null against null", nullptr, nullptr, true},
      {"lists by plain equality", json::parse("[1, 2.0]"), json::parse("[1.0, 2]"), true},
      {"maps inside lists ignore key order", json::parse(R"([{"a":1,"b":2}])"), json::parse(R"([{"b":2,"a":1}])"),
       true},
      {"list order matters", json::parse("[1, 2]"), json::parse("[2, 1]"), false},
      {"texts", "x", "x", true},
      {"text against number", "1", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_dicts(c.a, c.b), c.equal);
    EXPECT_EQ(compare_dicts(c.b, c.a), c.equal);
  }
}

TEST(ToSnakeCase, Cases) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"IPAddress", "ip_address"},
      {"LoadPercentage", "load_percentage"},
      {"already_snake", "already_snake"},
      {"ABC", "abc"},
      {"getHTTPResponse", "get_http_response"},
      {"Name", "name"},
      {"MACAddress", "mac_address"},
      {"DNSHostName", "dns_host_name"},
      {"NumberOfLogicalProcessors", "number_of_logical_processors"},
      {"IPv4Address", "i_pv4_address"},
      {"Caption2Text", "caption2_text"},
      {"already_Snake", "already__snake"},
      {"A", "a"},
      {"", ""},
      {"Ñandú", "Ñandú"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_snake_case(c.in), c.out) << c.in;
}

TEST(DictKeysToSnakeCase, RenamesInPlaceKeepingOrder) {
  json map = json::parse(R"({"Name":"x","IPAddress":["10.0.0.1"],"load_percentage":3,"MACAddress":{"Inner":1}})");
  dict_keys_to_snake_case(map);
  EXPECT_EQ(map.dump(), R"({"name":"x","ip_address":["10.0.0.1"],"load_percentage":3,"mac_address":{"Inner":1}})");

  json clash = json::parse(R"({"IPAddress":1,"other":2,"ip_address":3})");
  dict_keys_to_snake_case(clash);
  EXPECT_EQ(clash.dump(), R"({"ip_address":3,"other":2})");

  json list = json::array({"IPAddress"});
  dict_keys_to_snake_case(list);
  EXPECT_EQ(list, json::array({"IPAddress"}));
}

TEST(IexistsString, CaseInsensitiveTrimmedContainment) {
  const struct {
    std::string_view value, text;
    bool expected;
  } cases[] = {
      {"vmware", "VMware Virtual Platform", true},
      {"  VIRTUAL ", "vmware virtual platform", true},
      {"Virtual Platform ", "  VMware Virtual Platform\n", true},
      {"kvm", "VMware Virtual Platform", false},
      {"", "anything", true},
      {"a b", "ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(iexists_string(c.value, c.text), c.expected) << c.value << " in " << c.text;
}

TEST(GetVirtualNetwork, GuardedBoolean) {
  const struct {
    json id;
    json expected;
  } cases[] = {
      {"PCI\\VEN_15AD&DEV_07B0 VMware VMXNET3", true},
      {"docker0", true},
      {"veth1a2b3c", true},
      {"Hyper-V Virtual Ethernet Adapter", true},
      {"VirtualBox Host-Only (vbox)", true},
      {"Intel(R) Ethernet Connection I219-V", false},
      {nullptr, false},
      {7, false},
  };
  for (const auto& c : cases) EXPECT_EQ(get_virtual_network(c.id), c.expected) << c.id;
}

TEST(IsVirtualPrinter, TrueOrNull) {
  const struct {
    json port;
    json expected;
  } cases[] = {
      {"XPSPort:", true}, {"nul:", true},      {"SHRFAX:", true},    {"PORTPROMPT:", true},
      {"LPT1:", nullptr}, {"XPSPort", nullptr}, {"USB001", nullptr}, {nullptr, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_printer(c.port), c.expected) << c.port;
}

TEST(PnpParsers, VendorAndDevice) {
  const struct {
    json text;
    json vendor;
    std::optional<std::string> device;
  } cases[] = {
      {R"(SCSI\DISK&VEN_SAMSUNG&PROD_SSD_860_EVO\4&2A3B&0&000000)", "SAMSUNG", "SSD_860_EVO"},
      {R"(USBSTOR\DISK&VEN_KINGSTON&PROD_DATATRAVELER_3.0&REV_PMAP\5&1)", "KINGSTON",
       "DATATRAVELER_3.0&REV_PMAP"},
      {R"(SCSI\DISK&VEN_NVME&PROD_WDC_PC_SN730)", "NVME", "WDC_PC_SN730"},
      {R"(IDE\DISKST1000DM003___CC47\5&1)", nullptr, std::nullopt},
      {R"(SCSI\DISK&VEN_&PROD_X\1)", nullptr, "X"},
      {R"(SCSI\DISK&VEN_ACME)", "ACME", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.dump());
    EXPECT_EQ(parse_vendor_from_pnpid(c.text), c.vendor);
    if (c.text.is_string()) {
      EXPECT_EQ(parse_device_from_pnpid(c.text.get<std::string>()), c.device);
    }
  }
}

TEST(ModelParsers, FirstAndSecondWords) {
  const struct {
    std::string_view model;
    std::optional<std::string> vendor, device;
  } cases[] = {
      {"Samsung SSD 860 EVO 500GB", "Samsung", "SSD"},
      {"  WDC   WD10EZEX-08WN4A0 ", "WDC", "WD10EZEX-08WN4A0"},
      {"KINGSTON", "KINGSTON", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(parse_vendor_from_model(c.model), c.vendor);
    EXPECT_EQ(parse_device_from_model(c.model), c.device);
  }
}

TEST(BytesToMegabytes, WholeMebibytesOrNull) {
  const struct {
    json bytes;
    json expected;
  } cases[] = {
      {1048576, 1},
      {1048575, nullptr},
      {0, nullptr},
      {nullptr, nullptr},
      {1073741824, 1024},
      {static_cast<std::uint64_t>(500107862016ull), 476940},
      {3145727.9, 2},
      {"1048576", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_to_megabytes(c.bytes), c.expected) << c.bytes;
}

TEST(FormatSizeToUnit, Converts) {
  const struct {
    std::string_view size, unit;
    double expected;
  } cases[] = {
      {"1 GB", "MB", 1024},   {"512 KB", "MB", 0.5}, {"2 tb", "GB", 2048},      {"3 MB", "mb", 3},
      {"1 PB", "B", 1125899906842624.0}, {"1024 B", "KB", 1}, {"0 GB", "MB", 0}, {"1 B", "MB", 1.0 / 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_DOUBLE_EQ(format_size_to_unit(c.size, c.unit), c.expected);
  }
  EXPECT_DOUBLE_EQ(format_size_to_unit("4 GB"), 4096);
}

TEST(FormatSizeToUnit, RejectsMalformedSizes) {
  const struct {
    std::string_view size, unit;
  } cases[] = {
      {"1GB", "MB"},  {"1.5 GB", "MB"}, {"one GB", "MB"}, {"1 XB", "MB"}, {"", "MB"},
      {"1 GB", "EB"}, {"1  GB", "MB"},  {"1 GB ", "MB"},  {" 1 GB", "MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " -> " + std::string(c.unit));
    EXPECT_THROW(format_size_to_unit(c.size, c.unit), HoldraError);
  }
}

TEST(RemoveDuplicateDictsFromArray, KeepsFirstOfEquals) {
  auto list = json::parse(R"([{"a":1,"b":"x"},{"b":"x","a":1},{"a":2},{"a":1,"b":"x"},{"a":1.0,"b":"x"},{}])");
  EXPECT_EQ(remove_duplicate_dicts_from_array(list).dump(), R"([{"a":1,"b":"x"},{"a":2},{"a":1.0,"b":"x"},{}])");
  EXPECT_EQ(remove_duplicate_dicts_from_array(json::array()), json::array());
  EXPECT_THROW(remove_duplicate_dicts_from_array(json::object()), HoldraError);
}

TEST(GetEncryptionDataForPartition, EntryOrDefault) {
  auto data = json::parse(R"({"/dev/sda2":{"encrypted":true,"encryption_algorithm":"XTS_AES_PLAIN64",
                               "encryption_program":"LUKS"}})");
  EXPECT_EQ(get_encryption_data_for_partition(data, "/dev/sda2"), data["/dev/sda2"]);
  auto none = json::parse(R"({"encrypted":null,"encryption_algorithm":null,"encryption_program":""})");
  EXPECT_EQ(get_encryption_data_for_partition(data, "/dev/sda1").dump(), none.dump());
  EXPECT_EQ(get_encryption_data_for_partition(json::object(), "/dev/sda1").dump(), none.dump());
  EXPECT_EQ(get_encryption_data_for_partition(nullptr, "/dev/sda1").dump(), none.dump());
}

}  // namespace
}  // namespace holdra
