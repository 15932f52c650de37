#include "core/server/pac_helpers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <tuple>

namespace holdra::pac {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::array<std::string_view, 7> WEEKDAYS = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
constexpr std::array<std::string_view, 12> MONTHS = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

template <std::size_t N>
std::optional<int> index_of(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (iequals(names[i], text)) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Drops a trailing "GMT" and tells which time it selects.
const std::tm& choose_time(std::vector<std::string>& args, const std::tm& local, const std::tm& utc) {
  if (!args.empty() && iequals(args.back(), "GMT")) {
    args.pop_back();
    return utc;
  }
  return local;
}

template <class T>
bool in_range(const T& now, const T& first, const T& last, bool may_wrap) {
  if (first <= last) return first <= now && now <= last;
  return may_wrap && (now >= first || now <= last);
}

enum class Field { day, month, year };

struct DateArg {
  Field field;
  int value;
};

std::optional<DateArg> date_arg(std::string_view text) {
  if (auto month = index_of(MONTHS, text)) return DateArg{Field::month, *month};
  auto number = parse_int(text);
  if (!number || *number < 1) return std::nullopt;
  if (*number <= 31) return DateArg{Field::day, *number};
  return DateArg{Field::year, *number};
}

// Dates compare as (year, month, day), with the fields the arguments do not
// name left at zero.
std::size_t slot(Field field) { return 2 - static_cast<std::size_t>(field); }

std::array<int, 3> date_key(const std::vector<DateArg>& half, int year, int month, int day) {
  const std::array<int, 3> full{year, month, day};
  std::array<int, 3> key{0, 0, 0};
  for (const DateArg& arg : half) key[slot(arg.field)] = full[slot(arg.field)];
  return key;
}

std::array<int, 3> arg_key(const std::vector<DateArg>& half) {
  std::array<int, 3> key{0, 0, 0};
  for (const DateArg& arg : half) key[slot(arg.field)] = arg.value;
  return key;
}

}  // namespace

bool is_plain_host_name(std::string_view host) { return host.find('.') == std::string_view::npos; }

bool dns_domain_is(std::string_view host, std::string_view domain) {
  return host.size() >= domain.size() && iequals(host.substr(host.size() - domain.size()), domain);
}

bool local_host_or_domain_is(std::string_view host, std::string_view hostdom) {
  if (iequals(host, hostdom)) return true;
  return is_plain_host_name(host) && hostdom.size() > host.size() && hostdom[host.size()] == '.' &&
         iequals(hostdom.substr(0, host.size()), host);
}

int dns_domain_levels(std::string_view host) { return static_cast<int>(std::count(host.begin(), host.end(), '.')); }

bool sh_exp_match(std::string_view text, std::string_view pattern,
                  const std::function<void(std::size_t steps)>& on_work) {
  constexpr std::size_t STEPS_PER_REPORT = 4096;
  std::size_t t = 0, p = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  std::size_t steps = 0;
  while (t < text.size()) {
    if (++steps == STEPS_PER_REPORT) {
      if (on_work) on_work(steps);
      steps = 0;
    }
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = i < 3 ? text.substr(0, dot) : text;
    if (part.empty() || part.size() > 3) return std::nullopt;
    auto value = parse_int(part);
    if (!value || *value < 0 || *value > 255) return std::nullopt;
    address = (address << 8) | static_cast<std::uint32_t>(*value);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return address;
}

bool is_in_net(std::string_view address, std::string_view pattern, std::string_view mask) {
  const auto a = parse_ipv4(address);
  const auto p = parse_ipv4(pattern);
  const auto m = parse_ipv4(mask);
  return a && p && m && (*a & *m) == (*p & *m);
}

bool weekday_range(std::vector<std::string> args, const std::tm& local, const std::tm& utc) {
  const std::tm& now = choose_time(args, local, utc);
  if (args.empty() || args.size() > 2) return false;
  const auto first = index_of(WEEKDAYS, args.front());
  const auto last = index_of(WEEKDAYS, args.back());
  if (!first || !last) return false;
  return in_range(now.tm_wday, *first, *last, true);
}

bool date_range(std::vector<std::string> args, const std::tm& local, const std::tm& utc) {
  const std::tm& now = choose_time(args, local, utc);
  std::vector<DateArg> parsed;
  for (const std::string& arg : args) {
    auto value = date_arg(arg);
    if (!value) return false;
    parsed.push_back(*value);
  }
  const int year = now.tm_year + 1900, month = now.tm_mon, day = now.tm_mday;
  if (parsed.size() == 1) {
    return date_key(parsed, year, month, day) == arg_key(parsed);
  }
  const std::size_t half = parsed.size() / 2;
  if (parsed.size() % 2 != 0 || half > 3) return false;
  const std::vector<DateArg> first(parsed.begin(), parsed.begin() + static_cast<long>(half));
  const std::vector<DateArg> last(parsed.begin() + static_cast<long>(half), parsed.end());
  // Both ends name the same fields in the same order: day before month before year.
  for (std::size_t i = 0; i < half; ++i) {
    if (first[i].field != last[i].field) return false;
    if (i > 0 && static_cast<int>(first[i].field) <= static_cast<int>(first[i - 1].field)) return false;
  }
  const bool has_year = std::any_of(first.begin(), first.end(), [](const DateArg& a) { return a.field == Field::year; });
  return in_range(date_key(first, year, month, day), arg_key(first), arg_key(last), !has_year);
}

bool time_range(std::vector<std::string> args, const std::tm& local, const std::tm& utc) {
  const std::tm& now = choose_time(args, local, utc);
  // Seconds of the day in 64 bits: the script may name any hour up to INT_MAX,
  // which compares as a time that never comes instead of overflowing.
  std::vector<std::int64_t> values;
  for (const std::string& arg : args) {
    auto value = parse_int(arg);
    if (!value || *value < 0) return false;
    values.push_back(*value);
  }
  const auto at = [](std::int64_t hour, std::int64_t minute, std::int64_t second) {
    return hour * 3600 + minute * 60 + second;
  };
  const std::int64_t seconds = at(now.tm_hour, now.tm_min, now.tm_sec);
  switch (values.size()) {
    case 1:
      return now.tm_hour == values[0];
    case 2:
      return in_range(seconds, at(values[0], 0, 0), at(values[1], 59, 59), true);
    case 4:
      return in_range(seconds, at(values[0], values[1], 0), at(values[2], values[3], 59), true);
    case 6:
      return in_range(seconds, at(values[0], values[1], values[2]), at(values[3], values[4], values[5]), true);
    default:
      return false;
  }
}

}  // namespace holdra::pac
