#include <gtest/gtest.h>

#include "core/base/time_utils.h"

namespace holdra {
namespace {

TEST(HttpDate, TheThreeFormsAndWhatIsNotADate) {
  const auto expected = format_str_to_datetime("19941106-084937");
  struct Case {
    const char* text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"Sun, 31 Feb 1994 08:49:37 GMT", false},
      {"Sun, 06 Foo 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 25:49:37 GMT", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", false},
      {"120", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_http_date(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
    if (c.parses && parsed) EXPECT_EQ(*parsed, expected) << c.text;
  }
}

TEST(RetryAfter, SecondsOrADate) {
  const auto now = format_str_to_datetime("20240501-100000");
  struct Case {
    json value;
    std::optional<long long> seconds;
  };
  const std::vector<Case> cases = {
      {"30", 30},
      {1200, 1200},
      {"Wed, 01 May 2024 10:20:00 GMT", 1200},
      {"Wed, 01 May 2024 09:00:00 GMT", 0},  // passed already
      {"Wed, 01 May 2034 10:00:00 GMT", 86400},  // clamped to the ceiling
      {"-5", 0},
      {"soon", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.value, now, 0, 86400), c.seconds) << c.value.dump();
}

}  // namespace
}  // namespace holdra
