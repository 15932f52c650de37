// Text tables for the storage readers: dmsetup, lsblk (both column sets, raw
// escapes, the tree drawing, several parents), df, and the partition list made
// of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "linux/storage.h"
#include "scripted_calls.h"
#include "support/log_capture.h"

namespace holdra {
namespace {

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

json unencrypted() { return json{{"encrypted", nullptr}, {"encryption_algorithm", nullptr}, {"encryption_program", ""}}; }
json luks(json algorithm) {
  return json{{"encrypted", true}, {"encryption_algorithm", std::move(algorithm)}, {"encryption_program", "LUKS"}};
}

// ---- dmsetup ---------------------------------------------------------------------

struct DmsetupCase {
  std::string name;
  std::string text;
  json expected;
  int warnings = 0;
};

class DmsetupParse : public ::testing::TestWithParam<DmsetupCase> {};

TEST_P(DmsetupParse, Table) {
  testing::LogCapture logs;
  EXPECT_EQ(parse_dmsetup_table(GetParam().text), GetParam().expected);
  EXPECT_EQ(logs.count(LogLevel::WARNING), GetParam().warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DmsetupParse,
    ::testing::Values(
        DmsetupCase{"no_devices", "No devices found\n", json::object()},
        DmsetupCase{"luks_under_lvm",
                    "nvme0n1p3_crypt: 0 998166528 crypt aes-xts-plain64 :64:logon:cryptsetup:5d1b-d0 0 259:3 32768 1 "
                    "allow_discards\n"
                    "vgubuntu-root: 0 996048896 linear 253:0 2048\n"
                    "vgubuntu-swap_1: 0 1998848 linear 253:0 996050944\n",
                    {{"nvme0n1p3_crypt", luks("XTS_AES_PLAIN64")},
                     {"vgubuntu-root", unencrypted()},
                     {"vgubuntu-swap_1", unencrypted()}}},
        DmsetupCase{"cbc_essiv", "sda2_crypt: 0 4096 crypt aes-cbc-essiv:sha256 0000 0 8:2 4096\n",
                    {{"sda2_crypt", luks("AES_CBC_ESSIV")}}},
        DmsetupCase{"unregistered_cipher", "sdb1_crypt: 0 4096 crypt serpent-xts-plain64 0000 0 8:17 4096\n",
                    {{"sdb1_crypt", luks(nullptr)}}, 1},
        DmsetupCase{"other_targets_and_blank_lines", "\ncache: 0 100 zero\n", {{"cache", unencrypted()}}}),
    case_name<DmsetupCase>);

TEST(DmsetupParseErrors, ALineTooShortFails) { EXPECT_THROW(parse_dmsetup_table("vg-root: 0 100\n"), HoldraError); }

TEST(ReadEncryptionMap, AMissingToolGivesAnEmptyMap) {
  testing::ScriptedCalls sys;
  EXPECT_EQ(read_encryption_map(sys), json::object());
  sys.commands[{"dmsetup", "table"}] = testing::ScriptedCalls::output("a: 0 1\n");
  EXPECT_EQ(read_encryption_map(sys), json::object());
}

// ---- df --------------------------------------------------------------------------

struct DfCase {
  std::string name;
  std::string text;
  json expected;  // null: the text fails
  int warnings = 0;
};

class DfFreeSpace : public ::testing::TestWithParam<DfCase> {};

TEST_P(DfFreeSpace, Table) {
  testing::LogCapture logs;
  if (GetParam().expected.is_null())
    EXPECT_THROW(parse_df_free_space(GetParam().text), HoldraError);
  else
    EXPECT_EQ(parse_df_free_space(GetParam().text), GetParam().expected);
  EXPECT_EQ(logs.count(LogLevel::WARNING), GetParam().warnings);
}

// What a file system mounted by a user (FUSE) can make df print.
const std::string DF_HEADER = "Filesystem Avail Mounted on\n";
const std::string DF_ROOT_LINE = "/dev/sda2 100 /\n";
const json ROOT_ONLY = json::parse(R"({"/": {"path": "/dev/sda2", "fsavail": "102400"}})");

INSTANTIATE_TEST_SUITE_P(
    Cases, DfFreeSpace,
    ::testing::Values(
        DfCase{"mounts", "Filesystem     Avail Mounted on\nudev         8123456 /dev\n/dev/sda2   104857600 /\n",
               json::parse(R"({"/dev": {"path": "udev", "fsavail": "8318418944"},
                                "/": {"path": "/dev/sda2", "fsavail": "107374182400"}})")},
        DfCase{"header_only", "Filesystem     Avail Mounted on\n", json::object()},
        DfCase{"a_mount_point_with_a_blank", "Filesystem Avail Mounted on\n/dev/sdb1 100 /media/My Disk\n", nullptr},
        DfCase{"not_a_number", "Filesystem Avail Mounted on\n/dev/sdb1 - /mnt\n", nullptr},
        DfCase{"bytes_beyond_64_bits_left_out", DF_HEADER + "fuse 9223372036854775807 /home/u/m\n" + DF_ROOT_LINE,
               ROOT_ONLY, 1},
        DfCase{"blocks_beyond_64_bits_left_out", DF_HEADER + DF_ROOT_LINE + "fuse 18446744073709551615 /home/u/m\n",
               ROOT_ONLY, 1},
        DfCase{"hugely_negative_left_out", DF_HEADER + DF_ROOT_LINE + "fuse -9223372036854775808 /home/u/m\n", ROOT_ONLY,
               1},
        DfCase{"largest_byte_count_kept", DF_HEADER + "fuse 9007199254740991 /home/u/m\n",
               json::parse(R"({"/home/u/m": {"path": "fuse", "fsavail": "9223372036854774784"}})")},
        DfCase{"first_block_count_beyond_it_left_out", DF_HEADER + DF_ROOT_LINE + "fuse 9007199254740992 /home/u/m\n",
               ROOT_ONLY, 1},
        DfCase{"negative_figure_kept", DF_HEADER + "/dev/sdc1 -100 /full\n",
               json::parse(R"({"/full": {"path": "/dev/sdc1", "fsavail": "-102400"}})")},
        DfCase{"digits_then_junk", DF_HEADER + "fuse 99999999999999999999x /home/u/m\n", nullptr}),
    case_name<DfCase>);

struct WholeDiskCase {
  std::string name;
  std::string text;
  std::string device;
  std::optional<std::int64_t> expected;  // nothing: the text fails
};

class DfWholeDisk : public ::testing::TestWithParam<WholeDiskCase> {};

TEST_P(DfWholeDisk, Table) {
  if (!GetParam().expected)
    EXPECT_THROW(parse_df_whole_disk(GetParam().text, GetParam().device), HoldraError);
  else
    EXPECT_EQ(parse_df_whole_disk(GetParam().text, GetParam().device), *GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DfWholeDisk,
    ::testing::Values(
        WholeDiskCase{"whole_disk", "/dev/sda2 1000 2000\n/dev/sdb 51200 1048576\n/dev/sdb 1 2048\n", "/dev/sdb", 1024},
        WholeDiskCase{"a_partition_is_not_the_disk", "/dev/sdb1 51200 1048576\n", "/dev/sdb", 0},
        WholeDiskCase{"nothing", "", "/dev/sdb", 0},
        WholeDiskCase{"malformed", "/dev/sdb 1\n", "/dev/sdb", std::nullopt},
        WholeDiskCase{"impossible_figure_left_out", "/dev/sdb 1 9223372036854775807\n/dev/sdb 1 2048\n", "/dev/sdb",
                      2},
        WholeDiskCase{"figure_beyond_64_bits_left_out", "/dev/sdb 1 18446744073709551615\n", "/dev/sdb", 0}),
    case_name<WholeDiskCase>);

// ---- lsblk -----------------------------------------------------------------------

const std::vector<std::string>& SIX = LSBLK_COLUMNS_WITH_FSAVAIL;
const std::vector<std::string>& FOUR = LSBLK_COLUMNS_WITHOUT_FSAVAIL;

struct RawCase {
  std::string name;
  std::string text;
  std::vector<std::string> columns;
  json free_space;
  json expected;  // BlockDeviceTree::to_json, without links
};

class LsblkRaw : public ::testing::TestWithParam<RawCase> {};

TEST_P(LsblkRaw, Table) {
  EXPECT_EQ(parse_lsblk_raw(GetParam().text, GetParam().columns, GetParam().free_space).to_json(),
            GetParam().expected);
}

json node(json columns) {
  columns["children"] = json::array();
  columns["parents"] = json::array();
  return columns;
}

const json DF_ROOT = json::parse(R"({"/": {"path": "/dev/sda2", "fsavail": "1048576000"}})");

INSTANTIATE_TEST_SUITE_P(
    Cases, LsblkRaw,
    ::testing::Values(
        RawCase{"six_columns_with_empty_fields",
                "sda  256060514304   /dev/sda\nsda1 /boot/efi 536870912 vfat 530579456 /dev/sda1\n", SIX,
                json::object(),
                {{"sda", node({{"name", "sda"}, {"mountpoint", ""}, {"size", "256060514304"}, {"fstype", ""},
                               {"fsavail", ""}, {"path", "/dev/sda"}})},
                 {"sda1", node({{"name", "sda1"}, {"mountpoint", "/boot/efi"}, {"size", "536870912"},
                                {"fstype", "vfat"}, {"fsavail", "530579456"}, {"path", "/dev/sda1"}})}}},
        RawCase{"escaped_blanks_stay_in_their_field",
                "sdc1 /media/alice/My\\x20Disk\\x5c1 64023414784 exfat 32212254720 /dev/sdc1\n", SIX, json::object(),
                {{"sdc1", node({{"name", "sdc1"}, {"mountpoint", "/media/alice/My Disk\\1"}, {"size", "64023414784"},
                                {"fstype", "exfat"}, {"fsavail", "32212254720"}, {"path", "/dev/sdc1"}})}}},
        RawCase{"escaped_utf8", "sdc1 /media/Fran\\xc3\\xa7ois 1048576 vfat 0 /dev/sdc1\n", SIX, json::object(),
                {{"sdc1", node({{"name", "sdc1"}, {"mountpoint", "/media/Fran\xc3\xa7ois"}, {"size", "1048576"},
                                {"fstype", "vfat"}, {"fsavail", "0"}, {"path", "/dev/sdc1"}})}}},
        RawCase{"four_columns_take_df_free_space_and_source", "sda  256060514304 \nsda2 / 255522586624 ext4\n", FOUR,
                DF_ROOT,
                {{"sda", node({{"name", "sda"}, {"mountpoint", ""}, {"size", "256060514304"}, {"fstype", ""}})},
                 {"sda2", node({{"name", "sda2"}, {"mountpoint", "/"}, {"size", "255522586624"}, {"fstype", "ext4"},
                                {"fsavail", "1048576000"}, {"path", "/dev/sda2"}})}}},
        RawCase{"a_known_fsavail_is_kept", "sda2 / 255522586624 ext4 5242880 /dev/sda2\n", SIX, DF_ROOT,
                {{"sda2", node({{"name", "sda2"}, {"mountpoint", "/"}, {"size", "255522586624"}, {"fstype", "ext4"},
                                {"fsavail", "5242880"}, {"path", "/dev/sda2"}})}}},
        RawCase{"a_zero_fsavail_is_replaced", "sda2 / 255522586624 ext4 0 /dev/sda2\n", SIX, DF_ROOT,
                {{"sda2", node({{"name", "sda2"}, {"mountpoint", "/"}, {"size", "255522586624"}, {"fstype", "ext4"},
                                {"fsavail", "1048576000"}, {"path", "/dev/sda2"}})}}},
        RawCase{"missing_size_is_zero_and_text_after_the_last_break_dropped", "loop0\nloop1 x", FOUR, json::object(),
                {{"loop0", node({{"name", "loop0"}, {"size", "0"}})}}},
        RawCase{"an_older_lsblk_lists_nothing", "", SIX, json::object(), json::object()}),
    case_name<RawCase>);

TEST(LsblkRawErrors, AFieldThatDoesNotDecodeFails) {
  EXPECT_THROW(parse_lsblk_raw("sdc1 /media/\\xff 1 vfat 0 /dev/sdc1\n", SIX), HoldraError);
}

struct HierarchyCase {
  std::string name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> expected;
};

class LsblkHierarchy : public ::testing::TestWithParam<HierarchyCase> {};

TEST_P(LsblkHierarchy, Table) { EXPECT_EQ(parse_lsblk_hierarchy(GetParam().text), GetParam().expected); }

const std::string LUKS_TREE =
    "nvme0n1\n"
    "|-nvme0n1p1\n"
    "|-nvme0n1p2\n"
    "`-nvme0n1p3\n"
    "  `-nvme0n1p3_crypt\n"
    "    |-vgubuntu-root\n"
    "    `-vgubuntu-swap_1\n";

const std::string RAID_TREE =
    "sda\n"
    "`-sda1\n"
    "  `-md0\n"
    "sdb\n"
    "`-sdb1\n"
    "  `-md0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, LsblkHierarchy,
    ::testing::Values(
        HierarchyCase{"luks_and_lvm",
                      LUKS_TREE,
                      {{"nvme0n1", "nvme0n1p1"},
                       {"nvme0n1", "nvme0n1p2"},
                       {"nvme0n1", "nvme0n1p3"},
                       {"nvme0n1p3", "nvme0n1p3_crypt"},
                       {"nvme0n1p3_crypt", "vgubuntu-root"},
                       {"nvme0n1p3_crypt", "vgubuntu-swap_1"}}},
        HierarchyCase{"several_parents", RAID_TREE,
                      {{"sda", "sda1"}, {"sda1", "md0"}, {"sdb", "sdb1"}, {"sdb1", "md0"}}},
        HierarchyCase{"back_up_several_levels",
                      "sda\n`-sda1\n  `-sda1_crypt\n    `-vg-root\nsdb\n", {{"sda", "sda1"}, {"sda1", "sda1_crypt"},
                                                                           {"sda1_crypt", "vg-root"}}},
        HierarchyCase{"roots_only", "loop0\nloop1\n", {}}),
    case_name<HierarchyCase>);

// ---- partition list --------------------------------------------------------------

struct PartitionsCase {
  std::string name;
  std::string raw;
  std::vector<std::string> columns;
  json free_space;
  std::string tree;
  std::optional<std::string> device;
  json encryption;
  json expected;
};

class Partitions : public ::testing::TestWithParam<PartitionsCase> {};

TEST_P(Partitions, Table) {
  const auto& c = GetParam();
  BlockDeviceTree tree = parse_lsblk_raw(c.raw, c.columns, c.free_space);
  add_lsblk_hierarchy(tree, c.tree);
  EXPECT_EQ(partitions_of(tree, c.device, c.encryption), c.expected);
}

json partition(std::string label, std::string path, std::int64_t size, std::int64_t available, std::string fs,
               std::string devname, json encryption = unencrypted()) {
  json p = {{"label", std::move(label)}, {"path", std::move(path)}, {"size", size}, {"available", available},
            {"file_system", std::move(fs)}};
  p.update(encryption);
  p["devname"] = std::move(devname);
  return p;
}

constexpr std::int64_t MiB = 1048576;

std::string mib(std::int64_t n) { return std::to_string(n * MiB); }

const std::string LUKS_RAW = "nvme0n1  " + mib(488386) + "   /dev/nvme0n1\n" +
                             "nvme0n1p1 /boot/efi " + mib(512) + " vfat " + mib(506) + " /dev/nvme0n1p1\n" +
                             "nvme0n1p2 /boot " + mib(1723) + " ext4 " + mib(1157) + " /dev/nvme0n1p2\n" +
                             "nvme0n1p3  " + mib(486148) + " crypto_LUKS  /dev/nvme0n1p3\n" +
                             "nvme0n1p3_crypt  " + mib(486132) + " LVM2_member  /dev/mapper/nvme0n1p3_crypt\n" +
                             "vgubuntu-root / " + mib(485156) + " ext4 " + mib(384000) + " /dev/mapper/vgubuntu-root\n" +
                             "vgubuntu-swap_1 [SWAP] " + mib(976) + " swap  /dev/mapper/vgubuntu-swap_1\n";

const json LUKS_ENCRYPTION = {{"nvme0n1p3_crypt", luks("XTS_AES_PLAIN64")},
                              {"vgubuntu-root", unencrypted()},
                              {"vgubuntu-swap_1", unencrypted()}};

const json LUKS_PARTITIONS = {
    partition("nvme0n1p1", "/boot/efi", 512, 506, "vfat", "/dev/nvme0n1p1"),
    partition("nvme0n1p2", "/boot", 1723, 1157, "ext4", "/dev/nvme0n1p2"),
    partition("nvme0n1p3", "", 486148, 384000, "crypto_LUKS", "/dev/nvme0n1p3", luks("XTS_AES_PLAIN64"))};

const std::string RAID_RAW = "sda  " + mib(953869) + "   /dev/sda\n" +
                             "sda1  " + mib(953868) + " linux_raid_member  /dev/sda1\n" +
                             "md0 /srv " + mib(953740) + " ext4 " + mib(500) + " /dev/md0\n" +
                             "sdb  " + mib(953869) + "   /dev/sdb\n" +
                             "sdb1  " + mib(953868) + " linux_raid_member  /dev/sdb1\n" +
                             "md0 /srv " + mib(953740) + " ext4 " + mib(500) + " /dev/md0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Partitions,
    ::testing::Values(
        PartitionsCase{"luks_partition_takes_its_childs_encryption_and_free_space", LUKS_RAW, SIX, json::object(),
                       LUKS_TREE, "/dev/nvme0n1", LUKS_ENCRYPTION, LUKS_PARTITIONS},
        PartitionsCase{"mounted_and_swap",
                       "sda  " + mib(1024) + "   /dev/sda\nsda1 /data " + mib(900) + " ext4 " + mib(1000) +
                           " /dev/sda1\nsda2 [SWAP] " + mib(124) + " swap  /dev/sda2\n",
                       SIX, json::object(), "sda\n|-sda1\n`-sda2\n", "/dev/sda", json::object(),
                       {partition("sda1", "/data", 900, 1000, "ext4", "/dev/sda1"),
                        partition("sda2", "[SWAP]", 124, 0, "swap", "/dev/sda2")}},
        PartitionsCase{"a_device_under_several_parents", RAID_RAW, SIX, json::object(), RAID_TREE, "/dev/sdb",
                       json::object(), {partition("sdb1", "", 953868, 500, "linux_raid_member", "/dev/sdb1")}},
        PartitionsCase{"whole_disk_file_system_has_no_partitions",
                       "sdb /media/usb " + mib(15000) + " exfat " + mib(2000) + " /dev/sdb\n", SIX, json::object(),
                       "sdb\n", "/dev/sdb", json::object(), json::array()},
        PartitionsCase{"four_columns_the_root_is_the_requested_device",
                       "sda  " + mib(244198) + " \nsda1 /boot/efi " + mib(512) + " vfat\nsda2 / " + mib(243685) +
                           " ext4\n",
                       FOUR, DF_ROOT, "sda\n|-sda1\n`-sda2\n", "/dev/sda", json::object(),
                       {partition("sda1", "/boot/efi", 512, 0, "vfat", ""),
                        partition("sda2", "/", 243685, 1000, "ext4", "/dev/sda2")}},
        PartitionsCase{"no_device_lists_the_roots", RAID_RAW, SIX, json::object(), RAID_TREE, std::nullopt,
                       json::object(),
                       [] {
                         json sda = partition("sda", "", 953869, 500, "", "/dev/sda");
                         sda["partitions"] = {partition("sda1", "", 953868, 500, "linux_raid_member", "/dev/sda1")};
                         json sdb = partition("sdb", "", 953869, 500, "", "/dev/sdb");
                         sdb["partitions"] = {partition("sdb1", "", 953868, 500, "linux_raid_member", "/dev/sdb1")};
                         return json{sda, sdb};
                       }()},
        // Two devices on each level, both under both devices of the level above.
        PartitionsCase{"forty_levels_of_devices_under_several_parents",
                       [] {
                         std::string raw;
                         for (int i = 0; i <= 40; ++i)
                           for (const char* name : {"x", "y"}) raw += name + std::to_string(i) + "  " + mib(1) + " \n";
                         return raw;
                       }(),
                       FOUR, json::object(),
                       [] {
                         std::string tree;
                         for (int i = 0; i < 40; ++i)
                           for (const char* name : {"x", "y"})
                             tree += name + std::to_string(i) + "\n|-x" + std::to_string(i + 1) + "\n`-y" +
                                     std::to_string(i + 1) + "\n";
                         return tree;
                       }(),
                       std::nullopt, json::object(),
                       [] {
                         json roots = json::array();
                         for (const char* name : {"x0", "y0"}) {
                           json root = partition(name, "", 1, 0, "", "");
                           root["partitions"] = {partition("x1", "", 1, 0, "", ""), partition("y1", "", 1, 0, "", "")};
                           roots.push_back(root);
                         }
                         return roots;
                       }()},
        PartitionsCase{"an_unknown_device_lists_the_roots", "sda  " + mib(10) + "   /dev/sda\n", SIX,
                       json::object(), "sda\n", "/dev/sdz", json::object(),
                       [] {
                         json sda = partition("sda", "", 10, 0, "", "/dev/sda");
                         sda["partitions"] = json::array();
                         return json{sda};
                       }()}),
    case_name<PartitionsCase>);

TEST(FilterFields, RemovesTheKeysAtEveryDepth) {
  const json data = json::parse(R"([{"devname": "/dev/sda", "label": "sda",
      "partitions": [{"devname": "/dev/sda1", "label": "sda1", "inner": {"devname": 1}}]}])");
  EXPECT_EQ(CustomDevStorage::filter_fields(data, {"devname"}),
            json::parse(R"([{"label": "sda", "partitions": [{"label": "sda1", "inner": {}}]}])"));
}

// ---- get_data_static: the tool runs ------------------------------------------------

std::vector<std::string> lsblk_raw_argv(const std::vector<std::string>& columns, const std::string& device) {
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "" : ",") + c;
  return {"lsblk", "-a", "-n", "-r", "-b", "-o", list, device};
}

TEST(GetDataStatic, AnOlderLsblkIsAskedAgainForFourColumns) {
  testing::LogCapture logs;
  testing::ScriptedCalls sys;
  sys.commands[lsblk_raw_argv(SIX, "/dev/sda")] = testing::ScriptedCalls::output("", 1);
  sys.commands[lsblk_raw_argv(FOUR, "/dev/sda")] =
      testing::ScriptedCalls::output("sda  " + mib(1024) + " \nsda1 / " + mib(1000) + " ext4\n");
  sys.commands[{"df", "-l", "--output=source,avail,target"}] =
      testing::ScriptedCalls::output("Filesystem Avail Mounted on\n/dev/sda1 102400 /\n");
  sys.commands[{"lsblk", "-a", "-n", "-i", "-o", "NAME", "/dev/sda"}] = testing::ScriptedCalls::output("sda\n`-sda1\n");
  EXPECT_EQ(CustomDevStorage::get_data_static(sys, "/dev/sda", json::object()),
            json{partition("sda1", "/", 1000, 100, "ext4", "/dev/sda1")});
  EXPECT_THAT(logs.text(), ::testing::HasSubstr("Try lsblk with tag fsavail"));
  EXPECT_THAT(logs.text(), ::testing::HasSubstr("Try lsblk without tag fsavail"));
}

TEST(GetDataStatic, FailuresGiveAnEmptyList) {
  testing::LogCapture logs;
  testing::ScriptedCalls sys;  // no lsblk at all
  EXPECT_EQ(CustomDevStorage::get_data_static(sys, "/dev/sda", json::object()), json::array());

  // Undecodable output in both attempts: an empty tree, no hierarchy asked.
  sys.commands[lsblk_raw_argv(SIX, "/dev/sda")] = testing::ScriptedCalls::output("sda \\xff 1   /dev/sda\n");
  sys.commands[lsblk_raw_argv(FOUR, "/dev/sda")] = testing::ScriptedCalls::output("sda \\xff 1 \n");
  EXPECT_EQ(CustomDevStorage::get_data_static(sys, "/dev/sda", json::object()), json::array());
  EXPECT_THAT(logs.text(), ::testing::HasSubstr("Try lsblk with filters: NAME,MOUNTPOINT,SIZE,FSTYPE"));
  EXPECT_THAT(logs.text(), ::testing::HasSubstr("Error get data from command `df`"));
}

}  // namespace
}  // namespace holdra

namespace holdra {
namespace {

TEST(LsblkJsonSize, FindsTheDiskByName) {
  struct Case {
    const char* output;
    const char* name;
    std::optional<std::int64_t> bytes;
  };
  const std::vector<Case> cases = {
      {R"({"blockdevices": [{"name": "zram0", "size": 0}, {"name": "vda", "size": 274877906944}]})", "vda",
       274877906944},
      {R"({"blockdevices": [{"name": "sda", "size": "21474836480"}]})", "sda", 21474836480},  // older lsblk
      {R"({"blockdevices": [{"name": "sda", "size": "20G"}]})", "sda", std::nullopt},
      {R"({"blockdevices": [{"name": "sda", "size": 1}]})", "sdb", std::nullopt},
      {R"({"blockdevices": {}})", "sda", std::nullopt},
      {"lsblk: unknown column", "sda", std::nullopt},
      {"", "sda", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_lsblk_json_size(c.output, c.name), c.bytes);
  }
}

TEST(StorageCapacity, FallsBackToTheLsblkListingWhenBlockdevCannotOpenTheDisk) {
  testing::ScriptedCalls sys;
  sys.commands[{"blockdev", "--getsize64", "/dev/vda"}] =
      testing::ScriptedCalls::output("", 1);  // "cannot open /dev/vda: Operation not permitted"
  sys.commands[LSBLK_DISK_SIZES] =
      testing::ScriptedCalls::output(R"({"blockdevices": [{"name": "vda", "size": 274877906944}]})");
  sys.files["/sys/block/vda/device/vendor"] = "0x1af4\n";
  EXPECT_EQ(StorageInfo(sys, "/sys/block/vda").to_json()["capacity"], 262144);
}

}  // namespace
}  // namespace holdra
