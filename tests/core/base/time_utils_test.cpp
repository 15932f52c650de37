#include "core/base/time_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "support/temp_dir.h"

namespace holdra {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

WallTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(GetFmtDatetime, FromTimeOrClock) {
  ManualClock clock{WallTime{1700000000s + 999ms}};
  EXPECT_EQ(get_fmt_datetime(clock), "20231114-221320");
  EXPECT_EQ(get_fmt_datetime(at(1999, 12, 31, 23, 59, 59)), "19991231-235959");
  EXPECT_EQ(get_this_hour(clock), at(2023, 11, 14, 22));
  EXPECT_EQ(get_this_hour(at(2024, 2, 29, 0, 59, 59)), at(2024, 2, 29, 0));
}

TEST(FormatStrToDatetime, RoundTrips) {
  const struct {
    std::string_view text;
    WallTime time;
  } cases[] = {
      {"20231114-221320", at(2023, 11, 14, 22, 13, 20)},
      {"19700101-000000", at(1970, 1, 1)},
      {"20240229-235959", at(2024, 2, 29, 23, 59, 59)},
      {"20991231-120000", at(2099, 12, 31, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_str_to_datetime(c.text), c.time);
    EXPECT_EQ(get_fmt_datetime(c.time), c.text);
    EXPECT_EQ(get_datetime_from_str(std::string(c.text)), c.time);
    EXPECT_EQ(get_datetime_to_str(c.time), std::string(c.text));
  }
  EXPECT_EQ(get_datetime_from_str(std::nullopt), std::nullopt);
  EXPECT_EQ(get_datetime_to_str(std::nullopt), std::nullopt);
}

TEST(FormatStrToDatetime, RejectsOtherText) {
  const std::string_view cases[] = {
      "",
      "20231114-22132",
      "20231114-2213200",
      "20231114 221320",
      "2023-11-14 22:13:20",
      "2023111a-221320",
      "+2023111-221320",
      "20230229-000000",
      "20231301-000000",
      "20231100-000000",
      "20231114-240000",
      "20231114-226000",
      "20231114-221360",
      " 20231114-221320",
  };
  for (auto text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(format_str_to_datetime(text), DateFormatError);
    EXPECT_THROW(get_datetime_from_str(std::string(text)), DateFormatError);
  }
}

TEST(ClampedSeconds, SaturatesInsteadOfWrapping) {
  constexpr long long LOW = 60;
  constexpr long long HIGH = 86400;
  struct Case {
    std::string name;
    json value;
    bool text_allowed;
    std::optional<long long> expected;
  };
  const std::vector<Case> cases = {
      {"within", 120, false, 120},
      {"below", 5, false, LOW},
      {"negative", -7, false, LOW},
      {"2^32", 4294967296LL, false, HIGH},
      {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), false, HIGH},
      {"most negative", std::numeric_limits<long long>::min(), false, LOW},
      {"float truncated", 90.9, false, 90},
      {"huge float", 1e300, false, HIGH},
      {"huge negative float", -1e300, false, LOW},
      {"text", "7200", true, 7200},
      {"text beyond every integer", "99999999999999999999999", true, HIGH},
      {"negative text beyond every integer", "-99999999999999999999999", true, LOW},
      {"text not allowed", "7200", false, std::nullopt},
      {"not a number", "soon", true, std::nullopt},
      {"a date", "Wed, 21 Oct 2015 07:28:00 GMT", true, std::nullopt},
      {"empty text", "", true, std::nullopt},
      {"trailing text", "60s", true, std::nullopt},
      {"null", nullptr, true, std::nullopt},
      {"boolean", true, true, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clamped_seconds(c.value, LOW, HIGH, c.text_allowed), c.expected) << c.name;
  // The whole range of the type, as the signed-token expiry uses it.
  constexpr auto MIN = std::numeric_limits<long long>::min();
  constexpr auto MAX = std::numeric_limits<long long>::max();
  EXPECT_EQ(clamped_seconds(json(1e300), MIN, MAX), MAX);
  EXPECT_EQ(clamped_seconds(json(-1e300), MIN, MAX), MIN);
  EXPECT_EQ(clamped_seconds(json(9.2233720368547748e18), MIN, MAX), 9223372036854774784LL);
  EXPECT_EQ(clamped_seconds(json(std::numeric_limits<std::uint64_t>::max()), MIN, MAX), MAX);
}

TEST(FormatUtcOffset, PercentZ) {
  const struct {
    long seconds;
    std::string_view expected;
  } cases[] = {
      {0, "+0000"}, {3600, "+0100"}, {7200, "+0200"}, {-12600, "-0330"}, {20700, "+0545"}, {-36000, "-1000"},
      {50400, "+1400"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_offset(c.seconds), c.expected);
}

TEST(LocalZoneName, FromTzLinkOrFile) {
  testing::TempDir dir;
  dir.write("zoneinfo/Europe/Madrid", "TZif");
  dir.write("zoneinfo/America/Argentina/Buenos_Aires", "TZif");
  dir.write("zoneinfo/UTC", "TZif");
  dir.write("zoneinfo/posix/Asia/Tokyo", "TZif");
  dir.write("etc-file-only/localtime", "TZif copy");
  ZoneFiles base{dir / "etc/localtime", dir / "etc/timezone", dir / "zoneinfo"};

  const struct {
    const char* name;
    std::optional<std::string> tz;
    std::optional<std::string> link;  // target of etc/localtime
    std::optional<std::string> timezone_file;
    std::optional<std::string> expected;
  } cases[] = {
      {"link, absolute", std::nullopt, (dir / "zoneinfo/Europe/Madrid").string(), std::nullopt, "Europe/Madrid"},
      {"link, relative", std::nullopt, "../zoneinfo/America/Argentina/Buenos_Aires", std::nullopt,
       "America/Argentina/Buenos_Aires"},
      {"link into the posix tree", std::nullopt, (dir / "zoneinfo/posix/Asia/Tokyo").string(), std::nullopt,
       "Asia/Tokyo"},
      {"link wins over a stale file", std::nullopt, (dir / "zoneinfo/Europe/Madrid").string(), "Europe/Paris\n",
       "Europe/Madrid"},
      {"file when there is no link", std::nullopt, std::nullopt, "Europe/Madrid\n", "Europe/Madrid"},
      {"TZ names a zone", "America/Argentina/Buenos_Aires", (dir / "zoneinfo/Europe/Madrid").string(), std::nullopt,
       "America/Argentina/Buenos_Aires"},
      {"TZ with a colon", ":UTC", std::nullopt, std::nullopt, "UTC"},
      {"TZ as a path", (dir / "zoneinfo/Europe/Madrid").string(), std::nullopt, std::nullopt, "Europe/Madrid"},
      {"TZ as a rule is not a name", "CET-1CEST,M3.5.0,M10.5.0/3", std::nullopt, "Europe/Madrid\n",
       "Europe/Madrid"},
      {"TZ of an unknown zone", "Mars/Olympus", std::nullopt, "Europe/Madrid\n", "Europe/Madrid"},
      {"TZ leaving the database", "../etc-file-only/localtime", std::nullopt, std::nullopt, std::nullopt},
      {"link outside the database", std::nullopt, (dir / "etc-file-only/localtime").string(), std::nullopt,
       std::nullopt},
      {"garbage file", std::nullopt, std::nullopt, "not a zone name\n", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "etc");
    std::filesystem::create_directories(dir / "etc");
    if (c.link) std::filesystem::create_symlink(*c.link, base.localtime);
    if (c.timezone_file) dir.write("etc/timezone", *c.timezone_file);
    EXPECT_EQ(local_zone_name(c.tz, base), c.expected);
  }
}

TEST(GetTimezone, OffsetAndNameOfThisHost) {
  auto [offset, name] = get_timezone(ManualClock{});
  ASSERT_EQ(offset.size(), 5u);
  EXPECT_TRUE(offset[0] == '+' || offset[0] == '-');
  EXPECT_EQ(offset.find_first_not_of("0123456789", 1), std::string::npos);
  EXPECT_FALSE(name.empty());
}

TEST(FormatTimestamp, UtcTextOrNull) {
  const struct {
    double seconds;
    std::string_view format;
    json expected;
  } cases[] = {
      {0, "%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00"},
      {1700000000.9, "%Y%m%d-%H%M%S", "20231114-221320"},
      {-1, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:59"},
      {951782400, "%A %d %B %Y", "Tuesday 29 February 2000"},
      {0, "", nullptr},
      {std::numeric_limits<double>::quiet_NaN(), "%Y", nullptr},
      {1e300, "%Y", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(format_timestamp(c.seconds, c.format), c.expected);
  }
}

TEST(FormatDate, ReformatsOrEmpty) {
  const struct {
    std::string_view text, in, out;
    json expected;
  } cases[] = {
      {"2021-03-05", "%Y-%m-%d", "%d/%m/%Y", "05/03/2021"},
      {"05/Mar/2021", "%d/%b/%Y", "%Y%m%d", "20210305"},
      {"20210305", "%Y%m%d", "%A, %j", "Friday, 064"},
      {"20231114-221320", "%Y%m%d-%H%M%S", "%Y-%m-%d %H:%M:%S", "2023-11-14 22:13:20"},
      {"2021-3-5", "%Y-%m-%d", "%Y%m%d", "20210305"},
      {"10:30", "%H:%M", "%Y-%m-%d %H:%M", "1900-01-01 10:30"},
      {"2023-02-30", "%Y-%m-%d", "%Y%m%d", ""},
      {"2021-03-05 extra", "%Y-%m-%d", "%Y%m%d", ""},
      {"garbage", "%Y-%m-%d", "%Y%m%d", ""},
      {"", "%Y-%m-%d", "%Y%m%d", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.in));
    EXPECT_EQ(format_date(c.text, c.in, c.out), c.expected);
  }
}

TEST(GetDateVersion, ModificationDateOrNothing) {
  testing::TempDir dir;
  EXPECT_EQ(get_date_version(dir.path()), std::nullopt);
  dir.write("VERSION", "1.2.3\n");
  // Noon UTC is the same date in every zone from -12:00 to +11:59.
  auto noon = at(2021, 6, 15, 12);
  std::filesystem::last_write_time(dir / "VERSION", file_clock::from_sys(noon));
  EXPECT_EQ(get_date_version(dir.path()), "2021-06-15");
}

}  // namespace
}  // namespace holdra
