#include "core/base/json_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<Logger> agent_log() { return get_logger(AGENT_LOG_NAME); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

[[noreturn]] void throw_errno(std::string_view what, const fs::path& path, int err) {
  throw FileError(fmt::format("{} {}: {}", what, path.string(), errno_text(err)));
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

fs::path numbered(const fs::path& path, int n) { return n == 0 ? path : with_suffix(path, "." + std::to_string(n)); }

std::string read_file_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open", path, errno);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_errno("cannot read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string temp_name_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto tag = (static_cast<unsigned long long>(rd()) << 20) ^ (static_cast<unsigned long long>(::getpid()) << 8) ^
             counter.fetch_add(1);
  return fmt::format(".{}.{:x}.tmp", target.filename().string(), tag);
}

// Makes the rename itself durable across a power cut (best effort); a process
// that is merely killed needs nothing beyond the rename.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A document counts as empty the way an empty file would: null, "", {} or [].
bool empty_document(const json& doc) {
  return doc.is_null() || doc.empty() || (doc.is_string() && doc.get_ref<const std::string&>().empty());
}

json parse_deleting_tabs(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\t'), text.end());
  return json::parse(text);
}

// The reader's copies (refreshing P.bkp, repairing P): skipped when the target
// already holds these bytes, so that a plain read of a healthy file writes nothing.
void copy_over(const fs::path& source, const std::string& bytes, const fs::path& target) {
  try {
    std::optional<std::string> current;
    try {
      current = read_file_bytes(target);
    } catch (const FileError&) {
    }
    if (current != bytes) write_file_atomically(target, bytes);
  } catch (const std::exception& e) {
    agent_log()->log(LogLevel::WARNING,
                     fmt::format("Failed to copy the file {} to {}", source.string(), target.string()), e);
  }
}

void rotate(const fs::path& path) {
  for (int i = MAX_SIZE_BACKUP - 1; i >= 1; --i) {
    auto from = numbered(path, i);
    if (::access(from.c_str(), F_OK) != 0) continue;
    auto to = numbered(path, i + 1);
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("cannot move " + from.string() + " to", to, errno);
  }
  if (::access(path.c_str(), F_OK) != 0) return;
  // P.1 is made as a copy so that P is never missing while the new content is
  // written; if P cannot be read, moving it still keeps the previous content.
  auto first = numbered(path, 1);
  std::string previous;
  try {
    previous = read_file_bytes(path);
  } catch (const FileError&) {
    if (::rename(path.c_str(), first.c_str()) != 0) throw_errno("cannot move " + path.string() + " to", first, errno);
    return;
  }
  write_file_atomically(first, previous);
}

}  // namespace

namespace {

// `mode` absent: a new file gets 0666 less the umask and an existing target
// keeps its permission bits and owner. Present: exactly `mode`, from creation.
void replace_file(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode) {
  const fs::path dir = path.parent_path();
  const ::mode_t create_mode = mode ? static_cast<::mode_t>(*mode & fs::perms::mask) : 0666;
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / temp_name_for(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0 && errno != EEXIST) throw_errno("cannot create a temporary file for", path, errno);
  }
  if (fd < 0) throw_errno("cannot create a temporary file for", path, EEXIST);

  auto fail = [&](std::string_view what, const fs::path& about, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw_errno(what, about, err);
  };

  struct stat existing {};
  if (mode) {
    // The umask may have taken bits away; the mode asked for is the mode meant.
    if (::fchmod(fd, create_mode) != 0) fail("cannot set the permissions of", temp, errno);
  } else if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(fd, existing.st_mode & 07777) != 0) fail("cannot set the permissions of", temp, errno);
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(fd, existing.st_uid, existing.st_gid);
    }
  }
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", temp, errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush", temp, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail("cannot close", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
  sync_directory(dir);
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view bytes) { replace_file(path, bytes, std::nullopt); }

void write_file_atomically(const fs::path& path, std::string_view bytes, fs::perms mode) {
  replace_file(path, bytes, mode);
}

std::string dump_json(const json& content, int indent) {
  return content.dump(indent, ' ', true, json::error_handler_t::replace);
}

std::optional<json> read_json_file_deleting_tabs(const fs::path& path) {
  try {
    auto doc = parse_deleting_tabs(read_file_bytes(path));
    if (empty_document(doc)) return std::nullopt;
    return doc;
  } catch (const std::exception& e) {
    agent_log()->log(LogLevel::WARNING, "Failed to load the file " + path.string() + " without tabs", e);
    return std::nullopt;
  }
}

std::optional<json> read_json_file(const fs::path& path, bool with_rotation, bool with_backup) {
  const fs::path backup = with_suffix(path, ".bkp");
  std::vector<fs::path> candidates{path};
  if (with_backup) candidates.push_back(backup);
  if (with_rotation)
    for (int i = 1; i < MAX_SIZE_BACKUP; ++i) candidates.push_back(numbered(path, i));

  for (const auto& candidate : candidates) {
    std::string text;
    json doc;
    try {
      text = read_file_bytes(candidate);
      doc = json::parse(text);
    } catch (const json::parse_error& e) {
      agent_log()->log(LogLevel::WARNING, "Failed to load the file " + candidate.string() + " with a JSON exception",
                       e);
      agent_log()->info("Will try to open it excluding tabs");
      try {
        auto without_tabs = parse_deleting_tabs(std::move(text));
        if (!empty_document(without_tabs)) {
          agent_log()->info("Looks like it worked excluding tabs");
          return without_tabs;
        }
      } catch (const std::exception& e2) {
        agent_log()->log(LogLevel::WARNING, "Failed to load the file " + candidate.string() + " without tabs", e2);
      }
      continue;
    } catch (const std::exception& e) {
      agent_log()->log(LogLevel::WARNING, "Failed to load the file " + candidate.string(), e);
      continue;
    }
    if (candidate != backup) copy_over(candidate, text, backup);
    if (candidate != path) copy_over(candidate, text, path);
    return doc;
  }
  return std::nullopt;
}

void write_json_file(const fs::path& path, const json& content, bool with_rotation, bool with_backup, int indent) {
  // Serialised first: nothing on disk moves unless there is something to write.
  const std::string text = dump_json(content, indent);
  try {
    if (with_rotation) rotate(path);
    agent_log()->info("Writing the file {}...", path.string());
    write_file_atomically(path, text);
    if (with_backup) write_file_atomically(with_suffix(path, ".bkp"), text);
  } catch (const std::exception& e) {
    agent_log()->log(LogLevel::ERROR, "Failed to write the file " + path.string(), e);
    if (dynamic_cast<const FileError*>(&e)) throw;
    throw FileError(fmt::format("cannot write {}: {}", path.string(), e.what()));
  }
}

fs::path get_data_file_path(const fs::path& app_path) { return app_path / ETC_DIR_NAME / DATA_FILE_NAME; }

namespace {

json read_data_object(const fs::path& file) {
  auto doc = read_json_file(file, false, false);
  if (!doc || !doc->is_object()) return json::object();
  return std::move(*doc);
}

}  // namespace

json get_value_from_data_file(const fs::path& app_path, std::string_view key) {
  auto data = read_data_object(get_data_file_path(app_path));
  auto it = data.find(std::string(key));
  return it == data.end() ? json() : *it;
}

void set_value_from_data_file(const fs::path& app_path, std::string_view key, const json& value, bool force_key) {
  if (key.empty()) return;
  const auto file = get_data_file_path(app_path);
  auto data = read_data_object(file);
  if (!force_key && !data.contains(std::string(key))) return;
  data[std::string(key)] = value;
  auto current = read_data_object(file);
  for (auto& [k, v] : data.items()) current[k] = v;
  write_json_file(file, current, false, false);
}

}  // namespace holdra
