#include "linux/text_fields.h"

#include <gtest/gtest.h>

namespace holdra {
namespace {

using Views = std::vector<std::string_view>;

TEST(TextFields, LinesAndWords) {
  struct Case {
    std::string text;
    Views lines;
  };
  for (const auto& c : std::vector<Case>{{"", {}}, {"a\n", {"a"}}, {"a\r\nb", {"a", "b"}}, {"\n\nx\n", {"", "", "x"}}})
    EXPECT_EQ(text_lines(c.text), c.lines) << c.text;
  EXPECT_EQ(text_words("  a\t b  c "), (Views{"a", "b", "c"}));
  EXPECT_EQ(text_words(" \t "), Views{});
  EXPECT_EQ(strip_text("\t x y \r\n"), "x y");
}

TEST(TextFields, WholeNumbers) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  for (const auto& c : std::vector<Case>{{"42", 42},
                                         {" -7\n", -7},
                                         {"+5", 5},
                                         {"+-5", std::nullopt},
                                         {"", std::nullopt},
                                         {"12ab", std::nullopt},
                                         {"1.5", std::nullopt},
                                         {"99999999999999999999", std::nullopt}})
    EXPECT_EQ(parse_whole_number(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace holdra
