#pragma once
// The helper functions that proxy auto-config scripts may call, as plain
// functions over values. The script engine binds them (pac_script.h); name
// resolution and the time of day are supplied by the caller.

#include <cstdint>
#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holdra::pac {

bool is_plain_host_name(std::string_view host);
// Host names compare without case.
bool dns_domain_is(std::string_view host, std::string_view domain);
bool local_host_or_domain_is(std::string_view host, std::string_view hostdom);
int dns_domain_levels(std::string_view host);
// Shell expression: "*" any run of characters, "?" one character. A match can
// take up to text length × pattern length steps; `on_work` is told of them by
// the thousands and may throw to end the match.
bool sh_exp_match(std::string_view text, std::string_view pattern,
                  const std::function<void(std::size_t steps)>& on_work = nullptr);

std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// `address` is already resolved (dotted IPv4); false when any part is not an address.
bool is_in_net(std::string_view address, std::string_view pattern, std::string_view mask);

// The date and time helpers take the script's arguments as text. A last
// argument "GMT" selects `utc`, otherwise `local` is the time compared. Bad
// arguments make them false.
//   weekdayRange(wd1 [, wd2])              "SUN".."SAT"; the range may wrap (FRI, MON)
//   dateRange(day | month | year)          one field equal
//   dateRange(d1, d2) (m1, m2) (y1, y2) (d1, m1, d2, m2) (m1, y1, m2, y2) (d1, m1, y1, d2, m2, y2)
//                                          inclusive; without a year the range may wrap
//   timeRange(h) (h1, h2) (h1, m1, h2, m2) (h1, m1, s1, h2, m2, s2)
//                                          inclusive to the end of the last hour or minute named;
//                                          the range may wrap past midnight
bool weekday_range(std::vector<std::string> args, const std::tm& local, const std::tm& utc);
bool date_range(std::vector<std::string> args, const std::tm& local, const std::tm& utc);
bool time_range(std::vector<std::string> args, const std::tm& local, const std::tm& utc);

}  // namespace holdra::pac
