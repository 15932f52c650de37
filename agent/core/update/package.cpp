#include "core/update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/update/update.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The member's path relative to the package folder, or nothing when it would
// leave it.
std::optional<fs::path> member_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(name)) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") return std::nullopt;
    out /= part;
  }
  return out;
}

void write_all(int fd, const void* data, std::size_t size, const fs::path& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw UpdateError(fmt::format("Cannot write {}: {}", path.string(), std::strerror(errno)));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw UpdateError(fmt::format("Cannot create {}: {}", dir.string(), ec.message()));
  fs::file_status status = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(status)) throw UpdateError("Not a folder: " + dir.string());
}

void extract_file(struct archive* reader, const fs::path& target, mode_t mode) {
  make_dirs(target.parent_path());
  // No link can be in the folder (none is unpacked and nobody else can write
  // there); O_NOFOLLOW keeps it that way should one appear.
  FileHandle fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw UpdateError(fmt::format("Cannot create {}: {}", target.string(), std::strerror(errno)));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    const int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      throw UpdateError(fmt::format("Cannot read {} from the package: {}", target.string(),
                                    archive_error_string(reader) ? archive_error_string(reader) : "unknown error"));
    }
    if (offset > written) {
      // A sparse member: the gap reads as zeros.
      if (::lseek(fd.get(), offset, SEEK_SET) < 0) {
        throw UpdateError(fmt::format("Cannot write {}: {}", target.string(), std::strerror(errno)));
      }
    }
    write_all(fd.get(), block, size, target);
    written = offset + static_cast<la_int64_t>(size);
  }
  if (::ftruncate(fd.get(), written) != 0 || ::fchmod(fd.get(), mode) != 0) {
    throw UpdateError(fmt::format("Cannot write {}: {}", target.string(), std::strerror(errno)));
  }
  if (::close(fd.release()) != 0) {
    throw UpdateError(fmt::format("Cannot write {}: {}", target.string(), std::strerror(errno)));
  }
}

}  // namespace

void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // a link is removed itself, never followed
  if (ec) throw UpdateError(fmt::format("Cannot remove {}: {}", dir.string(), ec.message()));
  // mkdir fails when someone recreated the entry meanwhile: nothing of theirs is reused.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    throw UpdateError(fmt::format("Cannot create {}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw UpdateError("The package folder is not ours: " + dir.string());
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    throw UpdateError(fmt::format("Cannot restrict {}: {}", dir.string(), std::strerror(errno)));
  }
}

void extract_package(const fs::path& archive_path, const fs::path& dir) {
  std::unique_ptr<struct archive, ReadFree> reader(archive_read_new());
  if (!reader) throw UpdateError("Cannot read the package: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    throw UpdateError(fmt::format("Cannot open the package {}: {}", archive_path.string(),
                                  archive_error_string(reader.get()) ? archive_error_string(reader.get()) : ""));
  }
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      throw UpdateError(fmt::format("Cannot read the package {}: {}", archive_path.string(),
                                    archive_error_string(reader.get()) ? archive_error_string(reader.get()) : ""));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto relative = member_path(name);
    if (!relative) throw UpdateError(fmt::format("Package member leaves the package folder: {}", name));
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      throw UpdateError(fmt::format("Package member is a link: {}", name));
    }
    const mode_t kind = archive_entry_filetype(entry);
    const mode_t permissions = archive_entry_perm(entry) & 0755;
    if (relative->empty()) {
      // "./": the package folder itself, which keeps its owner-only permissions.
      if (kind == AE_IFDIR) continue;
      throw UpdateError(fmt::format("Package member has no name: {}", name));
    }
    const fs::path target = dir / *relative;
    if (kind == AE_IFDIR) {
      make_dirs(target);
      if (::chmod(target.c_str(), permissions | 0700) != 0) {
        throw UpdateError(fmt::format("Cannot set permissions of {}: {}", target.string(), std::strerror(errno)));
      }
    } else if (kind == AE_IFREG) {
      extract_file(reader.get(), target, permissions | 0600);
    } else {
      throw UpdateError(fmt::format("Package member is not a plain file or folder: {}", name));
    }
  }
}

}  // namespace holdra
