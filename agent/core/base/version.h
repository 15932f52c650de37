#pragma once

#include <filesystem>
#include <string>

namespace holdra {

class Logger;

// The agent version: the first line of VERSION, else of VERSION.bkp, trimmed of
// NUL, CR, LF and blanks; "0" when neither yields one. A good VERSION refreshes
// VERSION.bkp; a failed VERSION leaves the backup untouched.
std::string get_version(const std::filesystem::path& app_path, Logger& log);

}  // namespace holdra
