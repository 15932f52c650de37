#pragma once
// Text in the code pages Windows tools write their redirected output in, read
// on any host: UTF-8 (65001) and the common single-byte OEM and ANSI pages
// (437, 850, 852, 866, 1250, 1251, 1252). Text is held as code points, so that
// column positions count characters.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace holdra {

inline constexpr int CP_UTF8_NUMBER = 65001;

// The characters of bytes 0x80 to 0xFF of a single-byte page (0 where a byte
// is undefined), or null for a page without a table.
const std::array<std::uint16_t, 128>* code_page_table(int code_page);

// The code points of `bytes` in `code_page`. Nothing when a byte sequence is
// not valid in that page or the page is unknown; with `replace`, invalid bytes
// become U+FFFD instead (an unknown page still gives nothing).
std::optional<std::u32string> decode_code_page(std::string_view bytes, int code_page, bool replace = false);

// Code points as UTF-8.
std::string utf8_of(std::u32string_view text);

// "cp1252", "utf-8": the name a log line gives a page.
std::string code_page_name(int code_page);

}  // namespace holdra
