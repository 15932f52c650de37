#include "core/base/time_utils.h"

#include <array>
#include <cstdio>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/value_guard.h"

namespace holdra {

namespace {

using namespace std::chrono;

Logger& log() { return *get_logger(AGENT_LOG_NAME); }

std::string format_tm(const std::tm& tm, std::string_view format) {
  // A trailing blank tells an empty result from a buffer that is too small.
  std::string fmt(format);
  fmt += ' ';
  for (std::size_t size = 128; size <= 65536; size *= 4) {
    std::string buffer(size, '\0');
    std::size_t n = std::strftime(buffer.data(), buffer.size(), fmt.c_str(), &tm);
    if (n > 0) {
      buffer.resize(n - 1);
      return buffer;
    }
  }
  throw HoldraError("The date format gives too long a text: " + std::string(format));
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) throw HoldraError("The time " + std::to_string(t) + " cannot be represented");
  return tm;
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr)
    throw HoldraError("The time " + std::to_string(t) + " cannot be represented");
  return tm;
}

std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
              c == '-' || c == '+';
    if (!ok) return false;
  }
  return name.find("//") == std::string_view::npos;
}

// "…/zoneinfo/Europe/Madrid" -> "Europe/Madrid" (also under the posix/ and right/ trees).
std::optional<std::string> zone_from_path(std::string_view path) {
  constexpr std::string_view marker = "zoneinfo/";
  auto pos = path.find(marker);
  if (pos == std::string_view::npos) return std::nullopt;
  auto name = path.substr(pos + marker.size());
  for (std::string_view tree : {"posix/", "right/"})
    if (name.starts_with(tree)) name.remove_prefix(tree.size());
  if (!is_zone_name(name)) return std::nullopt;
  return std::string(name);
}

std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string get_fmt_datetime(WallTime t) {
  return format_tm(utc_tm(system_clock::to_time_t(floor<seconds>(t))), FMT_DATETIME);
}

std::string get_fmt_datetime(const Clock& clock) { return get_fmt_datetime(clock.now()); }

WallTime get_this_hour(WallTime t) { return floor<hours>(t); }

WallTime get_this_hour(const Clock& clock) { return get_this_hour(clock.now()); }

WallTime format_str_to_datetime(std::string_view text) {
  auto fail = [&] { return DateFormatError("time data '" + std::string(text) + "' does not match format '" +
                                           std::string(FMT_DATETIME) + "'"); };
  if (text.size() != 15 || text[8] != '-') throw fail();
  auto y = digits(text, 0, 4), mo = digits(text, 4, 2), d = digits(text, 6, 2);
  auto h = digits(text, 9, 2), mi = digits(text, 11, 2), s = digits(text, 13, 2);
  if (!y || !mo || !d || !h || !mi || !s) throw fail();
  year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) throw fail();
  return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
}

std::optional<WallTime> get_datetime_from_str(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return format_str_to_datetime(*text);
}

std::optional<std::string> get_datetime_to_str(const std::optional<WallTime>& t) {
  if (!t) return std::nullopt;
  return get_fmt_datetime(*t);
}

std::optional<WallTime> parse_http_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string copy(text);
  char weekday[16] = {};
  char month_name[4] = {};
  int d = 0, y = 0, h = 0, mi = 0, s = 0;
  int used = 0;
  bool parsed = false;
  // IMF-fixdate, then RFC 850 (two-digit year), then asctime.
  if (std::sscanf(copy.c_str(), "%15[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday, &d, month_name, &y, &h,
                  &mi, &s, &used) == 7 &&
      static_cast<std::size_t>(used) == copy.size()) {
    parsed = true;
  } else if (std::sscanf(copy.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", weekday, &d, month_name,
                         &y, &h, &mi, &s, &used) == 7 &&
             static_cast<std::size_t>(used) == copy.size()) {
    y += y < 70 ? 2000 : 1900;
    parsed = true;
  } else if (std::sscanf(copy.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", weekday, month_name, &d, &h, &mi,
                         &s, &y, &used) == 7 &&
             static_cast<std::size_t>(used) == copy.size()) {
    parsed = true;
  }
  if (!parsed) return std::nullopt;
  const auto month_at = std::find(kMonths.begin(), kMonths.end(), std::string_view(month_name));
  if (month_at == kMonths.end()) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(month_at - kMonths.begin() + 1)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  return sys_days{date} + hours{h} + minutes{mi} + seconds{std::min(s, 59)};
}

std::optional<long long> retry_after_seconds(const json& value, WallTime now, long long floor, long long ceiling) {
  if (auto plain = clamped_seconds(value, floor, ceiling, true)) return plain;
  if (!value.is_string()) return std::nullopt;
  const auto when = parse_http_date(value.get<std::string>());
  if (!when) return std::nullopt;
  const long long wait = *when > now ? std::chrono::duration_cast<seconds>(*when - now).count() : 0;
  return std::clamp(wait, floor, ceiling);
}

std::optional<long long> clamped_seconds(const json& value, long long floor, long long ceiling, bool text_allowed) {
  const auto clamp = [&](long long v) { return std::clamp(v, floor, ceiling); };
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) ? ceiling
                                                                                : clamp(static_cast<long long>(v));
  }
  if (value.is_number_integer()) return clamp(value.get<long long>());
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    // Compared as doubles first: converting a double beyond the integer range is undefined.
    if (v >= static_cast<double>(ceiling)) return ceiling;
    if (v <= static_cast<double>(floor)) return floor;
    return clamp(static_cast<long long>(std::trunc(v)));
  }
  if (text_allowed && value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (end != text.data() + text.size() || text.empty()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return text.front() == '-' ? floor : ceiling;
    if (ec != std::errc{}) return std::nullopt;
    return clamp(v);
  }
  return std::nullopt;
}

std::string format_utc_offset(long seconds_east) {
  char sign = seconds_east < 0 ? '-' : '+';
  long minutes_total = std::labs(seconds_east) / 60;
  return fmt::format("{}{:02}{:02}", sign, minutes_total / 60, minutes_total % 60);
}

std::optional<std::string> local_zone_name(const std::optional<std::string>& tz_env, const ZoneFiles& files) {
  if (tz_env && !tz_env->empty()) {
    std::string_view value = *tz_env;
    if (value.front() == ':') value.remove_prefix(1);
    std::optional<std::string> name = zone_from_path(value);
    if (!name && is_zone_name(value)) name = std::string(value);
    std::error_code ec;
    if (name && name->find("..") == std::string::npos && std::filesystem::is_regular_file(files.zoneinfo / *name, ec))
      return name;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink(files.localtime, ec);
  if (!ec) {
    if (target.is_relative()) target = files.localtime.parent_path() / target;
    if (auto name = zone_from_path(target.lexically_normal().generic_string())) return name;
  }
  std::ifstream in(files.timezone);
  std::string line;
  if (in && std::getline(in, line)) {
    auto name = trim(line);
    if (is_zone_name(name)) return name;
  }
  return std::nullopt;
}

std::pair<std::string, std::string> get_timezone(const Clock& clock) {
  const LocalZone zone = host_local_zone(system_clock::to_time_t(clock.now()));
  if (zone.daylight_saving)
    log().debug("Daylight saving time is in effect: the offset comes from the current local time");
  return {format_utc_offset(zone.utc_offset), zone.name.value_or("UTC")};
}

json format_timestamp(double seconds, std::string_view format) {
  return host_value_guard(log()).run("format_timestamp", GuardSpec{}, [&]() -> json {
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15)
      throw HoldraError(fmt::format("The timestamp {} is out of range", seconds));
    return format_tm(utc_tm(static_cast<std::time_t>(std::floor(seconds))), format);
  });
}

json format_date(std::string_view text, std::string_view format_in, std::string_view format_out) {
  GuardSpec spec;
  spec.default_response = "";
  return host_value_guard(log()).run("format_date", spec, [&]() -> json {
    std::tm tm{};
    tm.tm_mday = 1;  // a format without a date reads as 1900-01-01
    std::istringstream in{std::string(text)};
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, std::string(format_in).c_str());
    if (in.fail() || in.peek() != std::char_traits<char>::eof())
      throw DateFormatError("time data '" + std::string(text) + "' does not match format '" + std::string(format_in) +
                            "'");
    year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                        day{static_cast<unsigned>(tm.tm_mday)}};
    if (!date.ok() || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
      throw DateFormatError("The date '" + std::string(text) + "' does not exist");
    sys_days days{date};
    tm.tm_wday = static_cast<int>(weekday{days}.c_encoding());
    tm.tm_yday = (days - sys_days{date.year() / January / 1}).count();
    tm.tm_isdst = 0;
    return format_tm(tm, format_out);
  });
}

std::optional<std::string> get_date_version(const std::filesystem::path& app_path) {
  std::error_code ec;
  auto written = std::filesystem::last_write_time(app_path / VERSION_FILE_NAME, ec);
  if (ec) return std::nullopt;
  auto t = system_clock::to_time_t(floor<seconds>(file_clock::to_sys(written)));
  return format_tm(local_tm(t), "%Y-%m-%d");
}

}  // namespace holdra
