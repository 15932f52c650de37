#include "windows/code_pages.h"

namespace holdra {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// One UTF-8 sequence at `i`: its code point and length, or nothing when it is
// malformed (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> utf8_at(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return std::pair{char32_t(lead), std::size_t{1}};
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + length > bytes.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return std::pair{value, length};
}

}  // namespace

std::optional<std::u32string> decode_code_page(std::string_view bytes, int code_page, bool replace) {
  std::u32string out;
  out.reserve(bytes.size());
  if (code_page == CP_UTF8_NUMBER) {
    for (std::size_t i = 0; i < bytes.size();) {
      const auto sequence = utf8_at(bytes, i);
      if (!sequence) {
        if (!replace) return std::nullopt;
        out += REPLACEMENT;
        ++i;
        continue;
      }
      out += sequence->first;
      i += sequence->second;
    }
    return out;
  }
  const auto* table = code_page_table(code_page);
  if (table == nullptr) return std::nullopt;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += char32_t(byte);
      continue;
    }
    const char32_t value = (*table)[byte - 0x80];
    if (value == 0 && !replace) return std::nullopt;
    out += value == 0 ? REPLACEMENT : value;
  }
  return out;
}

std::string utf8_of(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string code_page_name(int code_page) {
  return code_page == CP_UTF8_NUMBER ? std::string("utf-8") : "cp" + std::to_string(code_page);
}

}  // namespace holdra
