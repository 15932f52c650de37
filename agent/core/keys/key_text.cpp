#include "core/keys/key_text.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/base/json_text.h"

namespace holdra {

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The next code point of UTF-8 text; HoldraError on a malformed sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  int extra = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xe0) == 0xc0) {
    extra = 1;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    extra = 2;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    throw HoldraError("text is not valid UTF-8");
  }
  if (i + static_cast<std::size_t>(extra) >= s.size()) throw HoldraError("text is not valid UTF-8");
  for (int k = 1; k <= extra; ++k) {
    const unsigned char b = byte(i + static_cast<std::size_t>(k));
    if ((b & 0xc0) != 0x80) throw HoldraError("text is not valid UTF-8");
    cp = (cp << 6) | (b & 0x3f);
  }
  static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  if (cp < minimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    throw HoldraError("text is not valid UTF-8");
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7f) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      const char32_t v = cp - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xd800 | (v >> 10)),
                         static_cast<unsigned>(0xdc00 | (v & 0x3ff)));
    }
  }
  out += '"';
}

std::optional<unsigned> hex_value(std::string_view digits) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX", shortest round trip
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  auto exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

namespace {

json text_form_at(const json& value, int depth) {
  switch (value.type()) {
    case json::value_t::object: {
      check_json_depth(depth);
      json out = json::object();
      for (const auto& [key, item] : value.items()) out[key] = text_form_at(item, depth + 1);
      return out;
    }
    case json::value_t::array: {
      check_json_depth(depth);
      json out = json::array();
      for (const auto& item : value) out.push_back(text_form_at(item, depth + 1));
      return out;
    }
    case json::value_t::string: return value;
    case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case json::value_t::null: return "None";
    case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float: return float_text(value.get<double>());
    default: throw HoldraError("a value without a text form");
  }
}

}  // namespace

json text_form(const json& value) { return text_form_at(value, 1); }

std::string canonical_text(const json& response) {
  if (!response.is_object()) throw HoldraError("the response is not a JSON object");
  json signed_part = json::object();
  for (const auto& [key, item] : response.items()) {
    if (key == CHALLENGE_RESPONSE_PUBLIC || key == CHALLENGE_RESPONSE_TAVRIN) continue;
    signed_part[key] = text_form_at(item, 2);
  }
  // Every value is a text by now: names and values are quoted alike.
  std::string out;
  append_spaced_json(
      out, signed_part, [](std::string& text, const std::string& key) { append_quoted(text, key); },
      [](std::string& text, const json& item) { append_quoted(text, item.get_ref<const std::string&>()); });
  return out;
}

std::string unescape_string_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= text.size()) throw UsageError("\\ at end of string");
    const char e = text[++i];
    switch (e) {
      case '\n': continue;
      case '\\': out += '\\'; continue;
      case '\'': out += '\''; continue;
      case '"': out += '"'; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      default: break;
    }
    if (e >= '0' && e <= '7') {
      unsigned v = 0;
      std::size_t n = 0;
      while (n < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7') {
        v = v * 8 + static_cast<unsigned>(text[i] - '0');
        ++i;
        ++n;
      }
      --i;
      append_utf8(out, v);
      continue;
    }
    const std::size_t width = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (width == 0) {
      if (e == 'N') throw UsageError(fmt::format("cannot read the escape \\N at position {}", i - 1));
      out += '\\';  // not an escape: both characters stay
      out += e;
      continue;
    }
    std::string_view digits = text.substr(i + 1, width);
    bool ok = digits.size() == width;
    for (char d : digits) ok = ok && is_hex(d);
    auto v = ok ? hex_value(digits) : std::nullopt;
    if (!v || *v > 0x10ffff)
      throw UsageError(fmt::format("truncated or invalid \\{} escape at position {}", e, i - 1));
    append_utf8(out, *v);
    i += width;
  }
  return out;
}

}  // namespace holdra
