#include "core/base/value_guard.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/base/constants.h"
#include "core/base/logger.h"

namespace holdra {

namespace {

#ifdef _WIN32
constexpr bool HOST_IS_WINDOWS = true;
#else
constexpr bool HOST_IS_WINDOWS = false;
#endif

std::string kinds_text(const std::vector<Kind>& kinds) {
  if (kinds.size() == 1) return std::string(kind_name(kinds.front()));
  std::string out = "(";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += ", ";
    out += kind_name(kinds[i]);
  }
  return out + ")";
}

// Text as it is; anything else as JSON. Never throws (bad UTF-8 is replaced).
std::string value_text(const json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_wmi_down_code(std::int64_t code) {
  // COM codes are 32-bit; a field may carry one read as unsigned.
  if (code > 0x7FFFFFFF && code <= 0xFFFFFFFF) code -= 0x100000000;
  return std::find(WMI_DOWN_ERRORS.begin(), WMI_DOWN_ERRORS.end(), code) != WMI_DOWN_ERRORS.end();
}

bool means_wmi_down(const WmiError& e) {
  if (is_wmi_down_code(e.hresult())) return true;
  return std::any_of(e.excepinfo().begin(), e.excepinfo().end(), is_wmi_down_code);
}

// Lets the errors out that say WMI itself is down; returns for any other error.
// Called inside the handler of the probe's error.
void raise_if_wmi_down() {
  try {
    throw;
  } catch (const WmiLoadError&) {
    std::throw_with_nested(WMIexception("Failed to load wmi."));
  } catch (const WMIexception&) {
    throw;
  } catch (const WmiError& e) {
    if (means_wmi_down(e)) std::throw_with_nested(WMIexception(e.what()));
  } catch (...) {
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point encoded by s[pos, pos + len), if that is one well-formed UTF-8 sequence.
std::optional<char32_t> decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char lead = b(0);
  std::size_t need = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (need == 0 || need != len || pos + len > s.size()) return std::nullopt;
  char32_t cp = need == 1 ? lead : lead & (0x7F >> need);
  for (std::size_t i = 1; i < need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[need]) return std::nullopt;  // overlong: not what it seems to be
  return cp;
}

std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
}

std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
    auto cp = decode_at(s, begin, len);
    if (!cp || !is_space(*cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto cp = decode_at(s, start, end - start);
    if (!cp || !is_space(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Text: return "str";
    case Kind::Bytes: return "bytes";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Tuple: return "tuple";
  }
  return "unknown";
}

Kind kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: return Kind::Bool;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return Kind::Int;
    case json::value_t::number_float: return Kind::Float;
    case json::value_t::string: return Kind::Text;
    case json::value_t::binary: return Kind::Bytes;
    case json::value_t::array: return Kind::List;
    case json::value_t::object: return Kind::Map;
    case json::value_t::null:
    case json::value_t::discarded: return Kind::Null;
  }
  return Kind::Null;
}

bool value_has_kind(const json& value, Kind kind) {
  switch (kind) {
    case Kind::Null: return value.is_null();
    case Kind::Bool: return value.is_boolean();
    case Kind::Int: return value.is_boolean() || value.is_number_integer();
    case Kind::Float: return value.is_number_float();
    case Kind::Text: return value.is_string();
    case Kind::Bytes: return value.is_binary();
    case Kind::List:
    case Kind::Tuple: return value.is_array();
    case Kind::Map: return value.is_object();
  }
  return false;
}

bool is_empty_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return true;
    case json::value_t::boolean: return !value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case json::value_t::number_float: return value.get<double>() == 0.0;
    case json::value_t::string: return value.get_ref<const std::string&>().empty();
    case json::value_t::binary: return value.get_binary().empty();
    case json::value_t::array:
    case json::value_t::object: return value.empty();
  }
  return false;
}

ValueGuard::ValueGuard(Logger& log, bool windows_rules) : log_(log), windows_rules_(windows_rules) {}

json ValueGuard::kind_default(const GuardSpec& spec) {
  if (spec.expected.size() == 1 && spec.expected.front() == Kind::List) return json::array();
  if (spec.expected.size() == 1 && spec.expected.front() == Kind::Map) return json::object();
  return spec.default_response;
}

json ValueGuard::run(std::string_view probe_name, const GuardSpec& spec, const std::function<json()>& probe) const {
  const std::string name(probe_name);
  json value;
  try {
    value = probe();
  } catch (...) {
    if (windows_rules_ && spec.raise_wmi_errors) raise_if_wmi_down();
    log_.log(LogLevel::WARNING, "Error on " + name, std::current_exception());
    return kind_default(spec);
  }

  if (spec.expected.size() == 1 && spec.expected.front() == Kind::List && value.is_array())
    log_.debug("{} objects in {} ", value.size(), name);

  bool accepted = std::any_of(spec.expected.begin(), spec.expected.end(),
                              [&](Kind k) { return value_has_kind(value, k); });
  if (!accepted) {
    log_.log(LogLevel::WARNING, fmt::format("Invalid type on {}. {} expected, but got {}. Value: {}", name,
                                            kinds_text(spec.expected), kind_name(kind_of(value)), value_text(value)));
    return kind_default(spec);
  }
  if (!spec.accepts_empty && is_empty_value(value)) {
    log_.log(LogLevel::WARNING, "Empty value on " + name);
    return kind_default(spec);
  }
  return value;
}

ValueGuard host_value_guard(Logger& log) { return ValueGuard(log, HOST_IS_WINDOWS); }

json clean_str_value(json value) {
  if (!value.is_string()) return value;
  const auto& text = value.get_ref<const std::string&>();
  auto trimmed = trim_space(text);
  if (trimmed.size() == text.size()) return value;
  return json(std::string(trimmed));
}

std::function<json()> clean_str_probe(std::function<json()> probe) {
  return [probe = std::move(probe)] { return clean_str_value(probe()); };
}

void retry_with_exception_handling(const RetryPolicy& policy, Clock& clock, Logger& log,
                                   const std::function<void()>& op) {
  const int attempts = std::max(1, policy.stop_after_attempt);
  std::exception_ptr last;
  std::string last_text;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    try {
      op();
      return;
    } catch (const std::exception& e) {
      if (policy.not_retried(e)) {
        log.log(LogLevel::INFO, "Exiting retry context...", e);
        throw;
      }
      last_text = e.what();
      last = std::current_exception();
    } catch (...) {
      last_text = "unknown error";
      last = std::current_exception();
    }
    log.warning("Exception occurred: {}. Retrying...", last_text);
    clock.sleep_for(policy.wait);
  }
  throw RetryExhaustedError(fmt::format("Gave up after {} attempts: {}", attempts, last_text), last);
}

}  // namespace holdra
