#include "core/base/json_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "core/base/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Files of one state file, by suffix ("" is P itself); nullopt: the file is absent.
using Files = std::map<std::string, std::optional<std::string>>;

constexpr const char* kName = "state.json";

void lay_out(const TempDir& dir, const Files& files) {
  for (const auto& [suffix, content] : files)
    if (content) dir.write(kName + suffix, *content);
}

void expect_files(const TempDir& dir, const Files& files, const std::string& placeholder = {},
                  const std::string& replacement = {}) {
  for (const auto& [suffix, content] : files) {
    SCOPED_TRACE("file " + std::string(kName) + suffix);
    if (!content) {
      EXPECT_FALSE(dir.exists(kName + suffix));
    } else {
      std::string expected = *content == placeholder && !placeholder.empty() ? replacement : *content;
      ASSERT_TRUE(dir.exists(kName + suffix));
      EXPECT_EQ(dir.read(kName + suffix), expected);
    }
  }
}

// Every file in the directory is one the case expects to be there (no stray
// temporary files).
void expect_nothing_else(const TempDir& dir, const Files& files) {
  std::set<std::string> wanted;
  for (const auto& [suffix, content] : files)
    if (content) wanted.insert(kName + suffix);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(wanted.count(entry.path().filename().string())) << "unexpected " << entry.path();
}


// Each expected fragment ("{P}" stands for the file's path) appears, in order.
void expect_logged_in_order(const std::string& log, const std::vector<std::string>& fragments, const fs::path& p) {
  std::size_t at = 0;
  for (auto fragment : fragments) {
    if (auto pos = fragment.find("{P}"); pos != std::string::npos) fragment.replace(pos, 3, p.string());
    auto found = log.find(fragment, at);
    ASSERT_NE(found, std::string::npos) << "missing log \"" << fragment << "\" in:" << log;
    at = found + fragment.size();
  }
}

// ---------------------------------------------------------------- reading

const std::string A = R"({"a": 1})";
const std::string B = "{ \"b\" : [2,\n 3] }";
const std::string C = R"({"c": "three"})";
const std::string BROKEN = R"({"a": )";

struct ReadCase {
  const char* name;
  Files before;
  bool with_rotation;
  bool with_backup;
  std::optional<std::string> expected;  // JSON text of the document returned
  Files after;
  std::vector<std::string> logs;
};

class ReadJsonFileTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadJsonFileTest, FallsBackAndRepairs) {
  const auto& c = GetParam();
  TempDir dir;
  lay_out(dir, c.before);
  testing::LogCapture console;
  auto doc = read_json_file(dir / kName, c.with_rotation, c.with_backup);
  if (c.expected) {
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc, json::parse(*c.expected));
  } else {
    EXPECT_FALSE(doc.has_value());
  }
  expect_files(dir, c.after);
  expect_nothing_else(dir, c.after);
  expect_logged_in_order(console.text(), c.logs, dir / kName);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJsonFileTest,
    ::testing::Values(
        ReadCase{"broken_file_repaired_from_backup",
                 {{"", BROKEN}, {".bkp", B}},
                 false,
                 true,
                 B,
                 {{"", B}, {".bkp", B}},
                 {"Failed to load the file {P} with a JSON exception", "Will try to open it excluding tabs",
                  "Failed to load the file {P} without tabs"}},
        ReadCase{"missing_file_and_backup_read_from_third_copy",
                 {{".1", BROKEN}, {".3", C}},
                 true,
                 true,
                 C,
                 {{"", C}, {".bkp", C}, {".1", BROKEN}, {".2", std::nullopt}, {".3", C}},
                 {"Failed to load the file {P}", "Failed to load the file {P}.bkp",
                  "Failed to load the file {P}.1 with a JSON exception", "Failed to load the file {P}.2"}},
        ReadCase{"plain_read_refreshes_backup", {{"", A}, {".bkp", B}}, false, false, A, {{"", A}, {".bkp", A}}, {}},
        ReadCase{"plain_read_creates_backup", {{"", A}}, false, false, A, {{"", A}, {".bkp", A}}, {}},
        ReadCase{"good_file_with_good_backup",
                 {{"", A}, {".bkp", A}, {".1", C}},
                 true,
                 true,
                 A,
                 {{"", A}, {".bkp", A}, {".1", C}},
                 {}},
        ReadCase{"tab_in_string_read_without_it_and_nothing_copied",
                 {{"", "{\"name\": \"a\tb\"}"}, {".bkp", B}},
                 true,
                 true,
                 R"({"name": "ab"})",
                 {{"", "{\"name\": \"a\tb\"}"}, {".bkp", B}},
                 {"Failed to load the file {P} with a JSON exception", "Will try to open it excluding tabs",
                  "Looks like it worked excluding tabs"}},
        ReadCase{"tabs_leaving_an_empty_document_go_on_to_backup",
                 {{"", "\"\t\""}, {".bkp", B}},
                 false,
                 true,
                 B,
                 {{"", B}, {".bkp", B}},
                 {"Failed to load the file {P} with a JSON exception", "Will try to open it excluding tabs"}},
        ReadCase{"empty_file_read_from_backup", {{"", ""}, {".bkp", B}}, false, true, B, {{"", B}, {".bkp", B}}, {}},
        ReadCase{"backup_only_restores_file", {{".bkp", B}}, false, true, B, {{"", B}, {".bkp", B}}, {}},
        ReadCase{"backup_skipped_without_its_flag_but_refreshed",
                 {{"", BROKEN}, {".bkp", B}, {".1", C}},
                 true,
                 false,
                 C,
                 {{"", C}, {".bkp", C}, {".1", C}},
                 {}},
        ReadCase{"numbered_copies_ignored_without_rotation",
                 {{"", BROKEN}, {".1", C}},
                 false,
                 true,
                 std::nullopt,
                 {{"", BROKEN}, {".bkp", std::nullopt}, {".1", C}},
                 {}},
        ReadCase{"tenth_copy_is_not_read",
                 {{".10", C}},
                 true,
                 true,
                 std::nullopt,
                 {{"", std::nullopt}, {".10", C}},
                 {"Failed to load the file {P}.9"}},
        ReadCase{"nothing_readable",
                 {},
                 true,
                 true,
                 std::nullopt,
                 {{"", std::nullopt}, {".bkp", std::nullopt}},
                 {"Failed to load the file {P}", "Failed to load the file {P}.bkp", "Failed to load the file {P}.9"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadJsonFileDeletingTabs, ReadsWithoutTabsOrNothing) {
  TempDir dir;
  dir.write("tabs.json", "{\"k\":\t\"x\ty\"}");
  dir.write("empty.json", "{\t}");
  auto doc = read_json_file_deleting_tabs(dir / "tabs.json");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, json::parse(R"({"k": "xy"})"));
  EXPECT_FALSE(read_json_file_deleting_tabs(dir / "empty.json").has_value());
  EXPECT_FALSE(read_json_file_deleting_tabs(dir / "missing.json").has_value());
}

// ---------------------------------------------------------------- writing

const std::string NEW = "<new>";  // stands for the text written

struct WriteCase {
  const char* name;
  Files before;
  bool with_rotation;
  bool with_backup;
  Files after;
};

class WriteJsonFileTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteJsonFileTest, RotatesWritesAndBacksUp) {
  const auto& c = GetParam();
  TempDir dir;
  lay_out(dir, c.before);
  const json content = json::parse(R"({"new": true, "name": "caf\u00e9"})");
  testing::LogCapture console;
  write_json_file(dir / kName, content, c.with_rotation, c.with_backup);
  expect_files(dir, c.after, NEW, dump_json(content));
  expect_nothing_else(dir, c.after);
  expect_logged_in_order(console.text(), {"Writing the file {P}..."}, dir / kName);
  auto back = read_json_file(dir / kName);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, content);
}

Files ten_copies() {
  Files f{{"", "p"}};
  for (int i = 1; i <= 9; ++i) f["." + std::to_string(i)] = "v" + std::to_string(i);
  return f;
}

Files ten_copies_rotated() {
  Files f{{"", NEW}, {".bkp", NEW}, {".1", "p"}};
  for (int i = 1; i <= 9; ++i) f["." + std::to_string(i + 1)] = "v" + std::to_string(i);
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteJsonFileTest,
    ::testing::Values(
        WriteCase{"rotation_of_ten_copies", ten_copies(), true, true, ten_copies_rotated()},
        WriteCase{"rotation_replaces_the_old_tenth_copy",
                  {{"", "p"}, {".bkp", "b"}, {".9", "v9"}, {".10", "v10"}},
                  true,
                  true,
                  {{"", NEW}, {".bkp", NEW}, {".1", "p"}, {".9", std::nullopt}, {".10", "v9"}}},
        WriteCase{"rotation_without_previous_file", {}, true, true, {{"", NEW}, {".bkp", NEW}, {".1", std::nullopt}}},
        WriteCase{"rotation_without_backup",
                  {{"", "p"}, {".bkp", "b"}},
                  true,
                  false,
                  {{"", NEW}, {".bkp", "b"}, {".1", "p"}}},
        WriteCase{"backup_without_rotation",
                  {{"", "p"}, {".bkp", "b"}},
                  false,
                  true,
                  {{"", NEW}, {".bkp", NEW}, {".1", std::nullopt}}},
        WriteCase{"plain", {{"", "p"}, {".bkp", "b"}}, false, false, {{"", NEW}, {".bkp", "b"}, {".1", std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteJsonFile, TightensThePermissionsOfTheFileItReplaces) {
  TempDir dir;
  dir.write(kName, "{}");
  fs::permissions(dir / kName, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write_json_file(dir / kName, json::object({{"k", 1}}));
  EXPECT_EQ(fs::status(dir / kName).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

struct UnwritableCase {
  const char* name;
  std::string relative;  // under the scratch directory, which holds a regular file "file" and a directory "sub"
  bool with_rotation;
};

class UnwritableTest : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableTest, ThrowsFileErrorWithTheReason) {
  const auto& c = GetParam();
  TempDir dir;
  dir.write("file", "x");
  fs::create_directories(dir / "sub");
  const auto target = dir / c.relative;
  testing::LogCapture console;
  try {
    write_json_file(target, json::object({{"k", 1}}), c.with_rotation, true);
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(target.parent_path().string()), std::string::npos) << e.what();
  }
  expect_logged_in_order(console.text(), {"Failed to write the file {P}"}, target);
  EXPECT_EQ(dir.read("file"), "x");
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableTest,
                         ::testing::Values(UnwritableCase{"missing_directory", "missing/dir/state.json", true},
                                           UnwritableCase{"under_a_regular_file", "file/state.json", false},
                                           UnwritableCase{"over_a_directory", "sub", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- text

struct DumpCase {
  const char* name;
  json content;
  int indent;
  std::string text;
};

class DumpJsonTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpJsonTest, WritesTheAgentsLayout) {
  EXPECT_EQ(dump_json(GetParam().content, GetParam().indent), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpJsonTest,
    ::testing::Values(
        DumpCase{"nested_keeps_order",
                 json::parse(R"({"z": 1, "a": [1, "x", {}], "m": {"k": null, "f": 1.5, "t": true}, "e": []})"), 4,
                 "{\n    \"z\": 1,\n    \"a\": [\n        1,\n        \"x\",\n        {}\n    ],\n    \"m\": {\n"
                 "        \"k\": null,\n        \"f\": 1.5,\n        \"t\": true\n    },\n    \"e\": []\n}"},
        DumpCase{"non_ascii_escaped", json::object({{"s", "caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\t\"/\\"}}), 4,
                 "{\n    \"s\": \"caf\\u00e9 \\ud83d\\ude00 \\u007f\\t\\\"/\\\\\"\n}"},
        DumpCase{"invalid_utf8_replaced", json::object({{"s", "a\xff"}}), 4, "{\n    \"s\": \"a\\ufffd\"\n}"},
        DumpCase{"empty_object", json::object(), 4, "{}"},
        DumpCase{"indent_two", json::object({{"a", json::array({1})}}), 2, "{\n  \"a\": [\n    1\n  ]\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- data file

constexpr const char* KEY = "installed_with_secret_key";

struct SetDataCase {
  const char* name;
  std::optional<std::string> before;  // etc/data.json; nullopt: absent
  std::string key;
  bool force_key;
  std::optional<json> after;  // nullopt: the file is left exactly as it was
};

class SetValueFromDataFileTest : public ::testing::TestWithParam<SetDataCase> {};

TEST_P(SetValueFromDataFileTest, StoresOnlyUnderItsRules) {
  const auto& c = GetParam();
  TempDir dir;
  fs::create_directories(dir / "etc");
  if (c.before) dir.write("etc/data.json", *c.before);
  set_value_from_data_file(dir.path(), c.key, true, c.force_key);
  if (c.after) {
    EXPECT_EQ(dir.read("etc/data.json"), dump_json(*c.after));
  } else if (c.before) {
    EXPECT_EQ(dir.read("etc/data.json"), *c.before);
  } else {
    EXPECT_FALSE(dir.exists("etc/data.json"));
  }
  // The write is plain: no numbered copy, and no backup beyond the one the read made.
  EXPECT_FALSE(dir.exists("etc/data.json.1"));
  if (!c.before) {
    EXPECT_FALSE(dir.exists("etc/data.json.bkp"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetValueFromDataFileTest,
    ::testing::Values(SetDataCase{"absent_key_changes_nothing", R"({"other": 1})", KEY, false, std::nullopt},
                      SetDataCase{"force_key_adds", R"({"other": 1})", KEY, true,
                                  json::parse(R"({"other": 1, ")" + std::string(KEY) + R"(": true})")},
                      SetDataCase{"present_key_updated", R"({")" + std::string(KEY) + R"(": false, "other": 1})", KEY,
                                  false, json::parse(R"({")" + std::string(KEY) + R"(": true, "other": 1})")},
                      SetDataCase{"empty_key_changes_nothing", R"({"other": 1})", "", true, std::nullopt},
                      SetDataCase{"missing_file_not_forced", std::nullopt, KEY, false, std::nullopt},
                      SetDataCase{"missing_file_forced_creates_it", std::nullopt, KEY, true,
                                  json::object({{KEY, true}})},
                      SetDataCase{"broken_file_forced_replaced", "{oops", KEY, true, json::object({{KEY, true}})}),
    [](const auto& info) { return std::string(info.param.name); });

struct GetDataCase {
  const char* name;
  std::optional<std::string> file;  // etc/data.json; nullopt: absent
  json expected;
};

class GetValueFromDataFileTest : public ::testing::TestWithParam<GetDataCase> {};

TEST_P(GetValueFromDataFileTest, ReadsTheKeyOrNull) {
  const auto& c = GetParam();
  TempDir dir;
  fs::create_directories(dir / "etc");
  if (c.file) dir.write("etc/data.json", *c.file);
  EXPECT_EQ(get_value_from_data_file(dir.path(), KEY), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetValueFromDataFileTest,
                         ::testing::Values(GetDataCase{"present", R"({"installed_with_secret_key": true})", true},
                                           GetDataCase{"absent_key", R"({"other": true})", nullptr},
                                           GetDataCase{"missing_file", std::nullopt, nullptr},
                                           GetDataCase{"empty_file", "", nullptr},
                                           GetDataCase{"not_an_object", R"([true])", nullptr},
                                           GetDataCase{"broken_file", R"({"installed_with_secret_key": tr)", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataFile, PathIsUnderEtc) { EXPECT_EQ(get_data_file_path("/opt/agent"), fs::path("/opt/agent/etc/data.json")); }

}  // namespace
}  // namespace holdra
