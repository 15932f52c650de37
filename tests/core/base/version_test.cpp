#include "core/base/version.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/base/logger.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using testing::TempDir;

struct VersionCase {
  const char* name;
  std::optional<std::string> version;  // content of VERSION, absent: no file
  std::optional<std::string> backup;   // content of VERSION.bkp
  std::string expected;
  std::optional<std::string> backup_after;  // absent: no backup file afterwards
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, ReadsVersionWithBackupRules) {
  const auto& c = GetParam();
  TempDir dir;
  if (c.version) dir.write("VERSION", *c.version);
  if (c.backup) dir.write("VERSION.bkp", *c.backup);
  Logger log("test");
  EXPECT_EQ(get_version(dir.path(), log), c.expected);
  if (c.backup_after) {
    EXPECT_EQ(dir.read("VERSION.bkp"), *c.backup_after);
  } else {
    EXPECT_FALSE(dir.exists("VERSION.bkp"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionTest,
    ::testing::Values(
        VersionCase{"crlf", "4.2.1\r\nsecond line\n", std::nullopt, "4.2.1", "4.2.1\r\nsecond line\n"},
        VersionCase{"blanks_and_nul", std::string("\0 4.2.1 \t\0", 10), "old", "4.2.1",
                    std::string("\0 4.2.1 \t\0", 10)},
        VersionCase{"good_refreshes_backup", "5.0", "4.0", "5.0", "5.0"},
        VersionCase{"only_nul_uses_backup", std::string("\0\0\0", 3), "4.0\n", "4.0", "4.0\n"},
        VersionCase{"empty_uses_backup_untouched", "\n", "3.9", "3.9", "3.9"},
        VersionCase{"missing_uses_backup", std::nullopt, "3.8", "3.8", "3.8"},
        VersionCase{"both_missing", std::nullopt, std::nullopt, "0", std::nullopt},
        VersionCase{"both_empty", "", "  \n", "0", "  \n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace holdra
