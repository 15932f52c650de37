#include "core/base/version.h"

#include <fstream>
#include <optional>

#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/host_files.h"

namespace holdra {

namespace {

std::string strip_version_line(std::string line) {
  constexpr std::string_view junk{"\0\r\n \t", 5};
  auto first = line.find_first_not_of(junk);
  if (first == std::string::npos) return {};
  auto last = line.find_last_not_of(junk);
  return line.substr(first, last - first + 1);
}

std::string read_version_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot open " + path.string());
  std::string line;
  std::getline(in, line);
  if (in.bad()) throw FileError("cannot read " + path.string());
  auto version = strip_version_line(std::move(line));
  if (version.empty()) throw FileError("empty version in " + path.string());
  return version;
}

}  // namespace

std::string get_version(const std::filesystem::path& app_path, Logger& log) {
  const std::filesystem::path candidates[] = {app_path / "VERSION", app_path / "VERSION.bkp"};
  bool corrupted = false;
  std::optional<std::string> version;
  for (const auto& path : candidates) {
    try {
      version = read_version_file(path);
      break;
    } catch (const std::exception& e) {
      log.log(LogLevel::ERROR, "Failed to read the version file.", e);
      corrupted = true;
    }
  }
  if (!corrupted) {
    std::error_code ec;
    copy_file_replacing(candidates[0], candidates[1], ec);
    if (ec) log.warning("Failed to refresh {}: {}", candidates[1].string(), ec.message());
  }
  if (!version) {
    log.warning("Failed to get the version, assuming version \"0\"");
    return "0";
  }
  return *version;
}

}  // namespace holdra
