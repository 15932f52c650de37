#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holdra {

class Logger;

// The agent version: the first line of VERSION, else of VERSION.bkp, trimmed of
// NUL, CR, LF and blanks; "0" when neither yields one. A good VERSION refreshes
// VERSION.bkp; a failed VERSION leaves the backup untouched.
std::string get_version(const std::filesystem::path& app_path, Logger& log);

// The version a VERSION file's text holds: its first line trimmed of NUL, CR,
// LF and blanks (empty when there is none).
std::string version_line(std::string_view text);

// The numbers of a dotted version ("1.10.0" is 1, 10, 0); nothing unless it is
// non-negative numbers separated by single dots.
std::optional<std::vector<long long>> parse_version(std::string_view text);

// Compares dotted versions as sequences of integers ("1.10.0" > "1.9.2", and
// "2.0" < "2.0.0"): negative, 0 or positive. Nothing when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace holdra
