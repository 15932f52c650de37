#include "core/base/version.h"

#include <charconv>
#include <fstream>
#include <optional>

#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/host_files.h"

namespace holdra {

namespace {

std::string read_version_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot open " + path.string());
  std::string line;
  std::getline(in, line);
  if (in.bad()) throw FileError("cannot read " + path.string());
  auto version = version_line(line);
  if (version.empty()) throw FileError("empty version in " + path.string());
  return version;
}

}  // namespace

std::string version_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  constexpr std::string_view junk{"\0\r\n \t", 5};
  const auto first = text.find_first_not_of(junk);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(junk);
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::vector<long long>> parse_version(std::string_view text) {
  std::vector<long long> parts;
  while (true) {
    auto dot = text.find('.');
    auto piece = text.substr(0, dot);
    long long n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size() || n < 0) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = parse_version(a);
  auto pb = parse_version(b);
  if (!pa || !pb) return std::nullopt;
  if (*pa == *pb) return 0;
  return *pa < *pb ? -1 : 1;
}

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
