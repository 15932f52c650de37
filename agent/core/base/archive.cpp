#include "core/base/archive.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include <fmt/chrono.h>
#include <zip.h>

#include "core/base/host_files.h"
#include "core/base/logger.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t TAIL_BLOCK_SIZE = 1024;

std::shared_ptr<Logger> log() { return get_logger("utils"); }

std::string local_time_stamp(Clock::wall_time t) {
  return fmt::format("{:%Y-%m-%d_%H-%M-%S}", fmt::localtime(std::chrono::system_clock::to_time_t(t)));
}

bool has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// Matches `pattern` against `name` from the given positions; "*" backtracks.
bool match_from(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') {
        star_p = p++;
        star_n = n;
        continue;
      }
      if (c == '?') {
        ++p;
        ++n;
        continue;
      }
      if (c == '[') {
        // A class; an unterminated "[" is an ordinary character.
        std::size_t q = p + 1;
        bool negate = q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^');
        if (negate) ++q;
        std::size_t first = q;
        bool matched = false;
        while (q < pattern.size() && (pattern[q] != ']' || q == first)) {
          char lo = pattern[q];
          if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
            char hi = pattern[q + 2];
            if (name[n] >= lo && name[n] <= hi) matched = true;
            q += 3;
          } else {
            if (name[n] == lo) matched = true;
            ++q;
          }
        }
        if (q < pattern.size()) {
          if (matched != negate) {
            p = q + 1;
            ++n;
            continue;
          }
        } else if (name[n] == '[') {
          ++p;
          ++n;
          continue;
        }
      } else if (c == name[n]) {
        ++p;
        ++n;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    n = ++star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Whether anything is there, a dangling link included.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Expands `pattern` (relative) under `base`; results are relative to `base`.
std::vector<fs::path> expand_relative(const fs::path& base, const fs::path& pattern) {
  std::vector<fs::path> current{fs::path{}};
  for (const auto& part : pattern) {
    auto text = part.string();
    if (text.empty()) continue;
    std::vector<fs::path> next;
    if (!has_wildcard(text)) {
      for (auto& c : current) next.push_back(c / part);
    } else {
      for (auto& c : current) {
        std::error_code ec;
        std::vector<fs::path> found;
        for (fs::directory_iterator it(base / c, ec), end; !ec && it != end; it.increment(ec)) {
          auto name = it->path().filename().string();
          if (wildcard_match(text, name)) found.push_back(c / name);
        }
        std::sort(found.begin(), found.end());
        next.insert(next.end(), found.begin(), found.end());
      }
    }
    current = std::move(next);
  }
  std::vector<fs::path> result;
  for (auto& c : current)
    if (!c.empty() && entry_exists(base / c)) result.push_back(std::move(c));
  return result;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size();
  std::string data;
  data.reserve(total);
  for (const auto& l : lines) data += l;
  return data;
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// An end-of-central-directory record alone is a valid archive with no entries.
constexpr std::array<char, 22> EMPTY_ZIP{'P', 'K', 5, 6};

void write_empty_zip(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out.write(EMPTY_ZIP.data(), EMPTY_ZIP.size());
  if (!out) throw FileError("Cannot write zip file " + path.string());
}

}  // namespace

std::vector<std::string> tail(const fs::path& path, int lines) {
  if (lines < 0) throw ArgumentError("line must be greater than zero");
  if (lines == 0) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("Cannot read " + path.string());
  in.seekg(0, std::ios::end);
  const std::int64_t size = in.tellg();
  if (size < 0) throw FileError("Cannot read " + path.string());

  // Walk back block by block until one more line end than lines wanted is seen:
  // then every wanted line is complete.
  std::int64_t start = size;
  std::int64_t newlines = 0;
  std::string block(TAIL_BLOCK_SIZE, '\0');
  while (start > 0 && newlines <= lines) {
    std::int64_t length = std::min(TAIL_BLOCK_SIZE, start);
    start -= length;
    in.seekg(start);
    in.read(block.data(), length);
    if (in.gcount() != length) throw FileError("Cannot read " + path.string());
    newlines += std::count(block.begin(), block.begin() + length, '\n');
  }

  std::string data(static_cast<std::size_t>(size - start), '\0');
  in.seekg(start);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.gcount() != static_cast<std::streamsize>(data.size())) throw FileError("Cannot read " + path.string());

  std::vector<std::string> result;
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto nl = data.find('\n', pos);
    std::size_t end = nl == std::string::npos ? data.size() : nl + 1;
    result.emplace_back(data, pos, end - pos);
    pos = end;
  }
  if (result.size() > static_cast<std::size_t>(lines))
    result.erase(result.begin(), result.end() - lines);
  return result;
}

bool is_empty_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  auto size = fs::file_size(path, ec);
  return !ec && size == 0;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  if (!name.empty() && name.front() == '.' && (pattern.empty() || pattern.front() != '.')) return false;
  return match_from(pattern, name);
}

std::vector<fs::path> expand_wildcards(const fs::path& pattern) {
  auto root = pattern.root_path();
  auto matches = expand_relative(root.empty() ? fs::path(".") : root, pattern.relative_path());
  if (root.empty()) return matches;
  for (auto& m : matches) m = root / m;
  return matches;
}

void clear_files_from_path(const fs::path& pattern) {
  for (const auto& path : expand_wildcards(pattern)) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (!ec) {
      if (fs::is_directory(status))
        fs::remove_all(path, ec);
      else
        fs::remove(path, ec);
    }
    if (ec) log()->log(LogLevel::ERROR, "Failed to delete " + path.string(), fs::filesystem_error(ec.message(), path, ec));
  }
}

std::string zip_entry_name(const fs::path& path) { return path.lexically_normal().relative_path().generic_string(); }

ZipArchive::ZipArchive(fs::path path) : path_(std::move(path)) {
  int error = 0;
  archive_ = zip_open(path_.string().c_str(), ZIP_CREATE, &error);
  if (archive_ == nullptr) throw FileError("Cannot open zip file " + path_.string() + ": " + zip_error_text(error));
}

ZipArchive::~ZipArchive() {
  if (!archive_) return;
  try {
    close();
  } catch (const std::exception& e) {
    log()->log(LogLevel::ERROR, "Cannot write zip file " + path_.string(), e);
  }
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept : path_(std::move(other.path_)), archive_(other.archive_) {
  other.archive_ = nullptr;
}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (archive_) {
      try {
        close();
      } catch (const std::exception& e) {
        log()->log(LogLevel::ERROR, "Cannot write zip file " + path_.string(), e);
      }
    }
    path_ = std::move(other.path_);
    archive_ = other.archive_;
    other.archive_ = nullptr;
  }
  return *this;
}

void ZipArchive::release() noexcept {
  if (archive_) zip_discard(archive_);
  archive_ = nullptr;
}

namespace {

void add_source(zip_t* archive, std::string_view name, zip_source_t* source, const fs::path& zip_path) {
  std::string entry(name);
  zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw FileError("Cannot add " + entry + " to zip file " + zip_path.string() + ": " + zip_strerror(archive));
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
    throw FileError("Cannot compress " + entry + " in zip file " + zip_path.string() + ": " + zip_strerror(archive));
}

}  // namespace

void ZipArchive::add_data(std::string_view name, std::string data) {
  if (!archive_) throw FileError("Zip file " + path_.string() + " is closed");
  void* buffer = nullptr;
  if (!data.empty()) {
    buffer = std::malloc(data.size());
    if (buffer == nullptr) throw FileError("Out of memory adding " + std::string(name) + " to " + path_.string());
    std::memcpy(buffer, data.data(), data.size());
  }
  // libzip owns and frees the copy (it reads it when the archive is written).
  zip_source_t* source = zip_source_buffer(archive_, buffer, data.size(), 1);
  if (source == nullptr) {
    std::free(buffer);
    throw FileError("Cannot add " + std::string(name) + " to zip file " + path_.string() + ": " +
                    zip_strerror(archive_));
  }
  add_source(archive_, name, source, path_);
}

void ZipArchive::add_file(const fs::path& file, std::string_view name) {
  if (!archive_) throw FileError("Zip file " + path_.string() + " is closed");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw FileError("Cannot read " + file.string() + ": not a regular file");
  std::FILE* handle = std::fopen(file.string().c_str(), "rb");
  if (handle == nullptr) throw FileError("Cannot read " + file.string() + ": " + std::strerror(errno));
  auto size = fs::file_size(file, ec);
  if (ec || size == 0) {
    std::fclose(handle);
    if (ec) throw FileError("Cannot read " + file.string() + ": " + ec.message());
    add_data(name, {});
    return;
  }
  // The length is fixed now: a log that keeps growing is stored as it was.
  zip_source_t* source = zip_source_filep(archive_, handle, 0, static_cast<zip_int64_t>(size));
  if (source == nullptr) {
    std::fclose(handle);
    throw FileError("Cannot add " + file.string() + " to zip file " + path_.string() + ": " + zip_strerror(archive_));
  }
  add_source(archive_, name, source, path_);
}

void ZipArchive::close() {
  if (!archive_) return;
  bool empty = zip_get_num_entries(archive_, 0) == 0;
  if (zip_close(archive_) != 0) {
    std::string reason = zip_strerror(archive_);
    release();
    throw FileError("Cannot write zip file " + path_.string() + ": " + reason);
  }
  archive_ = nullptr;
  // libzip writes no file for an archive without entries.
  if (empty && !entry_exists(path_)) write_empty_zip(path_);
}

void add_files_to_archive(ZipArchive& archive, const std::vector<ZipFileItem>& files, int limit_size_mb,
                          int limit_lines, bool add_empty_files) {
  const std::uintmax_t limit = static_cast<std::uintmax_t>(std::max(limit_size_mb, 0)) * 1024 * 1024;
  std::vector<const ZipFileItem*> whole;
  for (const auto& item : files) {
    std::error_code ec;
    auto size = fs::file_size(item.path, ec);
    if (ec) throw FileError("Cannot read " + item.path.string() + ": " + ec.message());
    if (size > limit)
      archive.add_data(item.entry_name, join_lines(tail(item.path, limit_lines)));
    else
      whole.push_back(&item);
  }
  for (const auto* item : whole) {
    if (!add_empty_files && is_empty_file(item->path)) continue;
    archive.add_file(item->path, item->entry_name);
  }
}

void add_file_to_zipfile(const std::vector<fs::path>& paths, int limit_size_mb, int limit_lines,
                         const fs::path& zip_filepath, ZipArchive* instance, bool add_empty_files,
                         bool close_instance) {
  if (instance == nullptr && zip_filepath.empty()) throw ArgumentError("instance and zip_filepath cannot be null");
  std::vector<ZipFileItem> items;
  items.reserve(paths.size());
  for (const auto& p : paths) items.push_back({p, zip_entry_name(p)});
  if (instance != nullptr) {
    add_files_to_archive(*instance, items, limit_size_mb, limit_lines, add_empty_files);
    if (close_instance) instance->close();
    return;
  }
  ZipArchive archive(zip_filepath);
  add_files_to_archive(archive, items, limit_size_mb, limit_lines, add_empty_files);
  archive.close();
}

void add_data_to_zipfile(const std::vector<std::string>& lines, std::string name, const fs::path& zip_filepath,
                         ZipArchive* instance, const Clock& clock) {
  if (instance == nullptr && zip_filepath.empty()) throw ArgumentError("instance and zip_filepath cannot be null");
  if (name.empty()) name = "data_" + local_time_stamp(clock.now());
  if (instance != nullptr) {
    instance->add_data(name, join_lines(lines));
    return;
  }
  ZipArchive archive(zip_filepath);
  archive.add_data(name, join_lines(lines));
  archive.close();
}

fs::path create_zip_for_troubleshooting(const fs::path& app_path, int limit_size_mb, int limit_lines,
                                        const Clock& clock, const fs::path& install_log) {
  static constexpr std::array<std::string_view, 10> patterns = {
      "etc/config",         "etc/invid.conf",         "etc/data.json",           "var/agent*recovery.log",
      "var/inventory_*.json", "var/log*",             "var/update-agent.log",    "var/troubleshooting.json",
      "VERSION",            "daemon.log*"};
  // Whatever the patterns match, the agent's keys never leave the computer.
  static constexpr std::array<std::string_view, 3> key_files = {"etc/secret_key", "etc/server_public_key",
                                                               "etc/debug_public_key"};
  auto is_key_file = [&](const fs::path& file) {
    for (auto key : key_files) {
      std::error_code ec;
      if (fs::equivalent(file, app_path / key, ec)) return true;
      if (zip_entry_name(file.lexically_relative(app_path)) == key) return true;
    }
    return false;
  };
  auto is_collectable = [&](const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && !is_key_file(file);
  };
  // A link in the installation may point anywhere (/etc/shadow, another
  // user's files): neither a linked file nor anything under a linked folder
  // is collected.
  auto linked_part = [&](const fs::path& rel) -> std::optional<fs::path> {
    fs::path walked = app_path;
    for (const auto& part : rel) {
      walked /= part;
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(walked, ec))) return walked;
    }
    return std::nullopt;
  };

  std::vector<ZipFileItem> items;
  for (auto pattern : patterns) {
    for (const auto& rel : expand_relative(app_path, fs::path(pattern))) {
      auto file = app_path / rel;
      auto name = zip_entry_name(rel);
      bool seen = std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.entry_name == name; });
      if (seen) continue;
      if (const auto link = linked_part(rel)) {
        log()->warning("Not collected into the troubleshooting archive: {} is a symbolic link", link->string());
        continue;
      }
      if (is_collectable(file)) items.push_back({file, name});
    }
  }
  if (!install_log.empty() && is_collectable(install_log)) items.push_back({install_log, zip_entry_name(install_log)});

  auto zip_path = app_path / ("logs_" + local_time_stamp(clock.now()) + ".zip");
  // It holds the configuration, the inventory and the logs, and lies in the
  // installation folder, which users may read: it is made owner-only (on
  // Windows, SYSTEM and the Administrators only) before anything goes in, and
  // the zip library keeps the file's permissions when it writes the archive.
  replace_file_durably(zip_path, std::string_view(EMPTY_ZIP.data(), EMPTY_ZIP.size()),
                       fs::perms::owner_read | fs::perms::owner_write);
  ZipArchive archive(zip_path);
  add_files_to_archive(archive, items, limit_size_mb, limit_lines, true);
  archive.close();
  log()->debug("Zip file {} has been generated with log files", zip_path.string());
  return zip_path;
}

}  // namespace holdra
