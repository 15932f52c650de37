#include "core/inventory/anydesk.h"

#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/value_guard.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

struct ConfCase {
  const char* name;
  std::string text;
  json expected;  // null: no record
};

class SystemConf : public ::testing::TestWithParam<ConfCase> {};

TEST_P(SystemConf, Parses) { EXPECT_EQ(parse_anydesk_system_conf(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemConf,
    ::testing::Values(
        ConfCase{"complete", "ad.anynet.id=123456789\nad.license.name=free\n",
                 json{{"id", 123456789}, {"license", "free"}}},
        ConfCase{"spaces_and_crlf", "ad.anynet.id= 42 \r\nad.license.name=Pro Team\n",
                 json{{"id", 42}, {"license", "Pro Team"}}},
        ConfCase{"later_line_wins", "ad.anynet.id=1\nad.anynet.id=2\nad.license.name=a\nad.license.name=b",
                 json{{"id", 2}, {"license", "b"}}},
        ConfCase{"second_equals_ignored", "ad.anynet.id=7=8\nad.license.name=x=y\n",
                 json{{"id", 7}, {"license", "x"}}},
        ConfCase{"no_license", "ad.anynet.id=123456789\n", nullptr},
        ConfCase{"zero_id", "ad.anynet.id=0\nad.license.name=free\n", nullptr},
        ConfCase{"other_keys_only", "ad.roster.items=\n# comment\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemConfErrors, IdentifierNotANumberThrows) {
  EXPECT_THROW(parse_anydesk_system_conf("ad.anynet.id=12ab\nad.license.name=free\n"), HoldraError);
}

}  // namespace
}  // namespace holdra

#include "support/replay_case.h"

namespace holdra {
namespace {

class AnyDeskCases : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(AnyDeskCases, ReplaysToExpectedRecords) {
  const auto& [platform, name] = GetParam();
  Logger log("test");
  EXPECT_TRUE(testing::collector_matches_case(testing::case_folder(platform, name), [&](SystemCalls& sys) {
    ValueGuard guard(log, platform == "windows");
    return platform == "windows" ? get_anydesk_for_windows(sys, guard, "C:\\ProgramData")
                                 : get_anydesk_for_linux(sys, guard);
  }));
}

std::vector<std::pair<std::string, std::string>> anydesk_cases() {
  std::vector<std::pair<std::string, std::string>> cases;
  for (const char* platform : {"linux", "windows"})
    for (const auto& name : testing::case_names(platform, "anydesk_")) cases.emplace_back(platform, name);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AnyDeskCases, ::testing::ValuesIn(anydesk_cases()),
                         [](const auto& info) { return info.param.first + "_" + info.param.second; });

}  // namespace
}  // namespace holdra
