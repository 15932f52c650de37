#include "linux/text_fields.h"

#include <charconv>

namespace holdra {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

std::vector<std::string_view> text_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = line.find_first_not_of(WHITE_SPACE);
  while (pos != std::string_view::npos) {
    const auto end = line.find_first_of(WHITE_SPACE, pos);
    words.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end == std::string_view::npos ? end : line.find_first_not_of(WHITE_SPACE, end);
  }
  return words;
}

std::string_view strip_text(std::string_view text) {
  const auto first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  text = strip_text(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace holdra
