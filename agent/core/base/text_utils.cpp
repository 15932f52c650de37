#include "core/base/text_utils.h"

#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/value_guard.h"

namespace holdra {

namespace {

Logger& log() { return *get_logger(AGENT_LOG_NAME); }

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

std::string_view strip(std::string_view text, std::string_view chars) {
  auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

const std::string& text_of(const json& v, std::string_view what) {
  if (!v.is_string()) throw HoldraError(std::string(what) + " is not a text: " + v.dump());
  return v.get_ref<const std::string&>();
}

bool plain_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const json& u = a.is_number_unsigned() ? a : b;
      const json& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!plain_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !plain_equal(value, *it)) return false;
    }
    return true;
  }
  return a == b;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && WHITESPACE.find(text[i]) != std::string_view::npos) ++i;
    std::size_t start = i;
    while (i < text.size() && WHITESPACE.find(text[i]) == std::string_view::npos) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

constexpr std::array<std::string_view, 6> SIZE_UNITS = {"B", "KB", "MB", "GB", "TB", "PB"};

std::optional<int> unit_index(std::string_view unit) {
  std::string upper(unit);
  for (auto& c : upper)
    if (is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  for (std::size_t i = 0; i < SIZE_UNITS.size(); ++i)
    if (SIZE_UNITS[i] == upper) return static_cast<int>(i);
  return std::nullopt;
}

}  // namespace

std::string sanitize_str(const json& v) {
  std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  return std::string(strip(text, " \r\n\t"));
}

bool compare_dicts(const json& a, const json& b) {
  if (kind_of(a) != kind_of(b)) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !compare_dicts(value, *it)) return false;
    }
    return true;
  }
  return plain_equal(a, b);
}

std::string to_snake_case(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool starts_word = i > 0 && is_upper(text[i]) && i + 1 < text.size() && is_lower(text[i + 1]);
    bool after_lower = i > 0 && is_lower(text[i - 1]) && is_upper(text[i]);
    if (starts_word || after_lower) out += '_';
    out += is_upper(text[i]) ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
  }
  return out;
}

void dict_keys_to_snake_case(json& map) {
  if (!map.is_object()) return;
  json renamed = json::object();
  for (auto& [key, value] : map.items()) renamed[to_snake_case(key)] = std::move(value);
  map = std::move(renamed);
}

bool iexists_string(std::string_view value, std::string_view text) {
  return ascii_lower(strip(text, WHITESPACE)).find(ascii_lower(strip(value, WHITESPACE))) != std::string::npos;
}

json get_virtual_network(const json& id) {
  GuardSpec spec{{Kind::Bool}, false, false};
  return host_value_guard(log()).run("get_virtual_network", spec, [&]() -> json {
    auto lowered = ascii_lower(text_of(id, "The network id"));
    for (auto marker : VIRTUAL_NETWORKS_STRINGS)
      if (lowered.find(marker) != std::string::npos) return true;
    return false;
  });
}

json is_virtual_printer(const json& port) {
  GuardSpec spec{{Kind::Bool}, false, nullptr};
  return host_value_guard(log()).run("is_virtual_printer", spec, [&]() -> json {
    auto lowered = ascii_lower(text_of(port, "The printer port"));
    for (auto virtual_port : VIRTUAL_PRINTER_PORTS)
      if (lowered == virtual_port) return true;
    return false;
  });
}

json parse_vendor_from_pnpid(const json& text) {
  return host_value_guard(log()).run("parse_vendor_from_pnpid", GuardSpec{}, [&]() -> json {
    std::string_view id = text_of(text, "The PnP id");
    auto start = id.find("VEN_");
    if (start == std::string_view::npos) return nullptr;
    id.remove_prefix(start + 4);
    return std::string(id.substr(0, id.find("&PROD_")));
  });
}

std::optional<std::string> parse_device_from_pnpid(std::string_view text) {
  auto start = text.find("PROD_");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start + 5);
  return std::string(text.substr(0, text.find('\\')));
}

std::optional<std::string> parse_vendor_from_model(std::string_view model) {
  auto w = words(model);
  if (w.empty()) return std::nullopt;
  return std::string(w[0]);
}

std::optional<std::string> parse_device_from_model(std::string_view model) {
  auto w = words(model);
  if (w.size() < 2) return std::nullopt;
  return std::string(w[1]);
}

json bytes_to_megabytes(const json& n) {
  GuardSpec spec{{Kind::Int}, false, nullptr};
  return host_value_guard(log()).run("bytes_to_megabytes", spec, [&]() -> json {
    if (n.is_null()) return nullptr;
    if (n.is_number_unsigned()) return n.get<std::uint64_t>() / 1024 / 1024;
    if (n.is_number_integer()) return n.get<std::int64_t>() / 1024 / 1024;
    if (n.is_number_float()) {
      double mb = std::trunc(n.get<double>() / 1024 / 1024);
      if (!std::isfinite(mb) || std::fabs(mb) > 9e18) throw HoldraError("The size is out of range: " + n.dump());
      return static_cast<std::int64_t>(mb);
    }
    throw HoldraError("The size is not a number: " + n.dump());
  });
}

double format_size_to_unit(std::string_view size, std::string_view unit) {
  auto bad = [&] { return HoldraError("Malformed size '" + std::string(size) + "'"); };
  auto blank = size.find(' ');
  if (blank == std::string_view::npos) throw bad();
  auto number_text = size.substr(0, blank);
  long long number = 0;
  auto [end, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
  if (ec != std::errc{} || end != number_text.data() + number_text.size()) throw bad();
  auto from = unit_index(size.substr(blank + 1));
  if (!from) throw bad();
  auto to = unit_index(unit);
  if (!to) throw HoldraError("Unknown size unit '" + std::string(unit) + "'");
  return std::ldexp(static_cast<double>(number), 10 * (*from - *to));
}

json remove_duplicate_dicts_from_array(const json& list) {
  if (!list.is_array()) throw HoldraError("Not a list: " + list.dump());
  json out = json::array();
  std::set<std::string> seen;
  for (const auto& item : list) {
    // The sorted-key form makes maps that differ only in key order the same.
    auto canonical = nlohmann::json::parse(item.dump()).dump();
    if (seen.insert(canonical).second) out.push_back(item);
  }
  return out;
}

json get_encryption_data_for_partition(const json& data, std::string_view name) {
  if (data.is_object()) {
    auto it = data.find(std::string(name));
    if (it != data.end()) return *it;
  }
  return json{{"encrypted", nullptr}, {"encryption_algorithm", nullptr}, {"encryption_program", ""}};
}

namespace {
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string_view strip(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

std::string strip(std::string&& text) { return std::string(strip(std::string_view(text))); }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_white(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace holdra
