#pragma once
// Cutting the text of Linux tools and files into lines and words.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace holdra {

// The lines of `text`, without their line ends ("\n" or "\r\n"); a final line
// end does not start another line.
std::vector<std::string_view> text_lines(std::string_view text);
// The words of `line`, separated by runs of white space.
std::vector<std::string_view> text_words(std::string_view line);
// `text` without white space at either end.
std::string_view strip_text(std::string_view text);
// A whole decimal integer, surrounding white space and a sign allowed.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

}  // namespace holdra
