#pragma once
// Time stamps and date texts. Stored and sent stamps are UTC "%Y%m%d-%H%M%S".

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/errors.h"

namespace holdra {

using json = nlohmann::ordered_json;
using WallTime = Clock::wall_time;

// A date text does not match its format.
class DateFormatError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// `t` (or the clock's current time) formatted "%Y%m%d-%H%M%S" (UTC).
std::string get_fmt_datetime(WallTime t);
std::string get_fmt_datetime(const Clock& clock);

// `t` (or the clock's current time) truncated to the whole hour.
WallTime get_this_hour(WallTime t);
WallTime get_this_hour(const Clock& clock);

// Parses exactly "%Y%m%d-%H%M%S" (UTC); throws DateFormatError on any other text.
WallTime format_str_to_datetime(std::string_view text);
// The same parse and format; nothing in, nothing out.
std::optional<WallTime> get_datetime_from_str(const std::optional<std::string>& text);
std::optional<std::string> get_datetime_to_str(const std::optional<WallTime>& t);

// Whole seconds of a duration a server (or a file it wrote) gives: a JSON
// integer of either sign, a finite JSON float (truncated), or, when
// `text_allowed`, a decimal integer text ("120", as a Retry-After header).
// Clamped to [floor, ceiling]: values beyond the range of any integer type
// saturate instead of wrapping. Nothing for any other value.
std::optional<long long> clamped_seconds(const json& value, long long floor, long long ceiling,
                                         bool text_allowed = false);

// The time an HTTP date names (RFC 9110: "Sun, 06 Nov 1994 08:49:37 GMT", and
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994");
// nothing for any other text.
std::optional<WallTime> parse_http_date(std::string_view text);

// A Retry-After value as whole seconds from `now`: what clamped_seconds takes
// (a number, a decimal text), or an HTTP date (seconds until then, 0 when it
// has passed). Clamped to [floor, ceiling]; nothing for any other value.
std::optional<long long> retry_after_seconds(const json& value, WallTime now, long long floor, long long ceiling);

// Zone offset in seconds east of UTC as "%z" shows it: "+0100", "-0330".
std::string format_utc_offset(long seconds_east);

// Where the local zone's name can be read.
struct ZoneFiles {
  std::filesystem::path localtime = "/etc/localtime";  // usually a link into the zone database
  std::filesystem::path timezone = "/etc/timezone";    // one line with the name
  std::filesystem::path zoneinfo = "/usr/share/zoneinfo";
};

// The IANA name of the local zone ("Europe/Madrid"), from the TZ value when it
// names a zone of the database, else the target of the localtime link, else
// the timezone file. Nothing when none of them gives a name.
std::optional<std::string> local_zone_name(const std::optional<std::string>& tz_env, const ZoneFiles& files = {});

// The local zone at one instant as the host tells it (core/host/<system>/platform.cpp).
struct LocalZone {
  long utc_offset = 0;  // seconds east of UTC, daylight-saving time included
  bool daylight_saving = false;
  std::optional<std::string> name;  // the IANA name, when the host knows it
};
LocalZone host_local_zone(std::time_t t);

// (current local UTC offset "%z", zone name). The offset is that of the local
// time now, daylight-saving time included; the name falls back to "UTC".
std::pair<std::string, std::string> get_timezone(const Clock& clock);

// Guarded text: a UTC time given in seconds since the epoch, formatted (strftime).
json format_timestamp(double seconds, std::string_view format);
// Guarded text, default "": the date `text` read with `format_in` and written with `format_out`.
json format_date(std::string_view text, std::string_view format_in, std::string_view format_out);

// The modification date of `app_path`/VERSION in local time, "%Y-%m-%d"; nothing when it is missing.
std::optional<std::string> get_date_version(const std::filesystem::path& app_path);

}  // namespace holdra
