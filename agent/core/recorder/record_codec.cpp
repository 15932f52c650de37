#include "core/recorder/record_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace holdra {

namespace {

constexpr std::string_view BYTES_MARKER = "$bytes";
constexpr std::string_view RAW_MARKER = "$raw";
constexpr std::string_view OBJECT_MARKER = "$object";


bool is_marker_key(std::string_view key) { return key == BYTES_MARKER || key == RAW_MARKER || key == OBJECT_MARKER; }

json marker(std::string_view key, json inner) {
  json out = json::object();
  out[std::string(key)] = std::move(inner);
  return out;
}

// Canonical byte stream of a value: what structural_hash digests. Every item
// carries a tag and texts their length, so different values cannot run together.
void canonical(const json& value, std::string& out) {
  auto put_u64 = [&out](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto put_text = [&](std::string_view s) {
    put_u64(s.size());
    out.append(s);
  };
  // Numbers that compare equal must give the same stream: integral values in
  // the 64-bit range are written as integers whatever their JSON kind.
  auto put_number = [&](const json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.push_back('i');
        put_u64(u);
      } else {
        out.push_back('u');
        put_u64(u);
      }
      return;
    }
    if (v.is_number_integer()) {
      out.push_back('i');
      put_u64(static_cast<std::uint64_t>(v.get<std::int64_t>()));
      return;
    }
    double d = v.get<double>();
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      out.push_back('i');
      put_u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
      return;
    }
    if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    out.push_back('f');
    put_u64(bits);
  };

  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out.push_back('n');
      break;
    case json::value_t::boolean:
      out.push_back(value.get<bool>() ? 'T' : 'F');
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      put_number(value);
      break;
    case json::value_t::string:
      out.push_back('s');
      put_text(value.get_ref<const std::string&>());
      break;
    case json::value_t::binary: {
      const auto& bin = value.get_binary();
      out.push_back('b');
      put_text(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      break;
    }
    case json::value_t::array:
      out.push_back('[');
      put_u64(value.size());
      for (const auto& item : value) canonical(item, out);
      break;
    case json::value_t::object: {
      std::vector<std::pair<std::string_view, const json*>> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      put_u64(members.size());
      for (const auto& [key, item] : members) {
        put_text(key);
        canonical(*item, out);
      }
      break;
    }
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    char32_t cp;
    if ((c >> 5) == 0x6) {
      need = 1;
      cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      need = 2;
      cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      need = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + need >= s.size()) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::array<char32_t, 4> MIN = {0, 0x80, 0x800, 0x10000};
    if (cp < MIN[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += need + 1;
  }
  return true;
}


json encode_record_value(const json& value) {
  switch (value.type()) {
    case json::value_t::binary: {
      const auto& bin = value.get_binary();
      return marker(BYTES_MARKER,
                    base64_encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
    }
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (is_valid_utf8(s)) return value;
      return marker(RAW_MARKER, base64_encode(s));
    }
    case json::value_t::array: {
      json out = json::array();
      for (const auto& item : value) out.push_back(encode_record_value(item));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = encode_record_value(it.value());
      if (value.size() == 1 && is_marker_key(value.begin().key())) return marker(OBJECT_MARKER, std::move(out));
      return out;
    }
    default:
      return value;
  }
}

json decode_record_value(const json& value) {
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(decode_record_value(item));
    return out;
  }
  if (!value.is_object()) return value;
  if (value.size() == 1) {
    const auto& key = value.begin().key();
    const auto& inner = value.begin().value();
    if (key == OBJECT_MARKER && inner.is_object()) {
      json out = json::object();
      for (auto it = inner.begin(); it != inner.end(); ++it) out[it.key()] = decode_record_value(it.value());
      return out;
    }
    if ((key == BYTES_MARKER || key == RAW_MARKER) && inner.is_string()) {
      if (auto data = decode_base64(inner.get_ref<const std::string&>())) {
        if (key == RAW_MARKER) return json(std::move(*data));
        return json::binary(json::binary_t::container_type(data->begin(), data->end()));
      }
      return value;
    }
  }
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = decode_record_value(it.value());
  return out;
}

std::uint64_t structural_hash(const json& value) {
  std::string stream;
  canonical(value, stream);
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : stream) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool structurally_equal(const json& a, const json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !structurally_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!structurally_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace holdra
