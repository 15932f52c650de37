#pragma once
// Files and zip archives: tails of big logs, wildcard deletion, and the zip
// helpers behind the inventory upload and the troubleshooting archive.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/errors.h"

struct zip;  // libzip's archive

namespace holdra {

// A helper was called with arguments it cannot serve.
class ArgumentError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

inline constexpr int DEFAULT_ZIP_LIMIT_SIZE_MB = 120;
inline constexpr int DEFAULT_ZIP_LIMIT_LINES = 1000;
inline constexpr std::string_view INSTALL_LOG_PATH = "/var/log/tavrin-ostrel-agent-install.log";

// The last `lines` lines of the file, oldest first, each with its line end (the
// last one may have none), so that joining them gives back the file's end. The
// file is read backwards in blocks of 1024 bytes until enough lines are seen.
// Throws ArgumentError for a negative count and FileError when it cannot be read.
std::vector<std::string> tail(const std::filesystem::path& path, int lines = 10);

// True when the file has size 0 or does not exist.
bool is_empty_file(const std::filesystem::path& path);

// Shell-style matching of one name: "*", "?" and "[...]" ("[!...]" negates).
// A leading dot must be matched explicitly, as in the shell.
bool wildcard_match(std::string_view pattern, std::string_view name);

// The existing paths that match `pattern` (wildcards allowed in any component),
// sorted, each written with the pattern's own prefix (a relative pattern gives
// relative paths). A pattern without wildcards gives itself when it exists.
std::vector<std::filesystem::path> expand_wildcards(const std::filesystem::path& pattern);

// Deletes every file, link and directory tree matching `pattern`; a failure is
// logged ("Failed to delete " + path) and the others still go.
void clear_files_from_path(const std::filesystem::path& pattern);

// The entry name under which a path is stored: normalised, with "/" separators
// and without a root ("/var/log/x" is stored as "var/log/x").
std::string zip_entry_name(const std::filesystem::path& path);

// An open zip archive (deflate). Entries are written when the archive is closed;
// an archive that ends up with no entries is still written, as an empty zip.
// Destroying an open archive closes it, logging a failure instead of throwing.
class ZipArchive {
 public:
  // Opens `path` for appending, creating it when missing. Throws FileError.
  explicit ZipArchive(std::filesystem::path path);
  ~ZipArchive();
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return archive_ != nullptr; }

  // Adds (or replaces) the entry `name` with `data`.
  void add_data(std::string_view name, std::string data);
  // Adds (or replaces) the entry `name` with the file's current content. The
  // file is opened now and read when the archive is closed, so it is not held
  // in memory. Throws FileError when it cannot be opened.
  void add_file(const std::filesystem::path& file, std::string_view name);

  // Writes the archive and releases it. Throws FileError; the archive is
  // released in either case.
  void close();

 private:
  void release() noexcept;

  std::filesystem::path path_;
  struct zip* archive_ = nullptr;
};

struct ZipFileItem {
  std::filesystem::path path;
  std::string entry_name;
};

// The core of add_file_to_zipfile with explicit entry names: files larger than
// `limit_size_mb` MiB go in first, as their last `limit_lines` lines; the
// others follow whole. Empty files are skipped unless `add_empty_files`.
void add_files_to_archive(ZipArchive& archive, const std::vector<ZipFileItem>& files,
                          int limit_size_mb = DEFAULT_ZIP_LIMIT_SIZE_MB, int limit_lines = DEFAULT_ZIP_LIMIT_LINES,
                          bool add_empty_files = true);

// Adds files to a zip archive, each under zip_entry_name(path). The archive is
// `instance` when given, else `zip_filepath` (created when missing, appended to
// otherwise); neither throws ArgumentError. An archive opened here is always
// closed at the end; `instance` is closed when `close_instance` is true.
void add_file_to_zipfile(const std::vector<std::filesystem::path>& paths,
                         int limit_size_mb = DEFAULT_ZIP_LIMIT_SIZE_MB, int limit_lines = DEFAULT_ZIP_LIMIT_LINES,
                         const std::filesystem::path& zip_filepath = {}, ZipArchive* instance = nullptr,
                         bool add_empty_files = true, bool close_instance = true);

// Adds the concatenated `lines` as one entry `name` ("data_" + local time
// "%Y-%m-%d_%H-%M-%S" when empty). The archive is `instance` when given (left
// open), else `zip_filepath` (opened, appended to and closed here); neither
// throws ArgumentError.
void add_data_to_zipfile(const std::vector<std::string>& lines, std::string name,
                         const std::filesystem::path& zip_filepath, ZipArchive* instance, const Clock& clock);

// Builds "logs_<local time %Y-%m-%d_%H-%M-%S>.zip" in `app_path` with the
// configuration, state files and logs a support engineer needs, and returns
// its path. Entries are named relative to `app_path`; `install_log` (absolute)
// is stored under its path without the root. The agent's key files are never
// collected, whatever the patterns match.
std::filesystem::path create_zip_for_troubleshooting(const std::filesystem::path& app_path, int limit_size_mb,
                                                     int limit_lines, const Clock& clock,
                                                     const std::filesystem::path& install_log = INSTALL_LOG_PATH);

}  // namespace holdra
