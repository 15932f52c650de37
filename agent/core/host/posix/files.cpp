// File operations through POSIX interfaces.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/host_files.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

[[noreturn]] void throw_errno(std::string_view what, const fs::path& path, int err) {
  throw FileError(fmt::format("{} {}: {}", what, path.string(), errno_text(err)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The rest of an open file; FileError when it cannot be read or holds more than
// `limit` bytes.
std::string read_all(int fd, const fs::path& path, std::size_t limit = std::string::npos) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot read", path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) throw FileError(fmt::format("Refused {}: it is larger than {} bytes", path.string(), limit));
  }
  return text;
}

// `path` itself opened for reading: a link is not followed (ELOOP) and a fifo
// put there does not block the agent before its type is checked.
int open_unfollowed(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
}

std::string temp_name_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto tag = (static_cast<unsigned long long>(rd()) << 20) ^ (static_cast<unsigned long long>(::getpid()) << 8) ^
             counter.fetch_add(1);
  return fmt::format(".{}.{:x}.tmp", target.filename().string(), tag);
}

// Makes a rename durable across a power cut (best effort); a process that is
// merely killed needs nothing beyond the rename.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("Cannot read", path, errno);
  return read_all(fd.get(), path);
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("Cannot read", path, errno);
  }
  return read_all(fd.get(), path);
}

TrustedFileRead read_trusted_file(const fs::path& path) {
  TrustedFileRead result;
  Fd fd(open_unfollowed(path));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return result;
    result.outcome = err == ELOOP ? TrustedFileRead::Outcome::Refused : TrustedFileRead::Outcome::Failed;
    result.reason = err == ELOOP ? "it is a symbolic link" : errno_text(err);
    return result;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    result.outcome = TrustedFileRead::Outcome::Failed;
    result.reason = errno_text(errno);
    return result;
  }
  if (!S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    result.outcome = TrustedFileRead::Outcome::Refused;
    result.reason = "it must be a regular file owned by the agent's user or root and not writable by group or others";
    return result;
  }
  try {
    result.content = read_all(fd.get(), path);
    result.outcome = TrustedFileRead::Outcome::Read;
  } catch (const FileError& e) {
    result.outcome = TrustedFileRead::Outcome::Failed;
    result.reason = e.what();
  }
  return result;
}

std::string read_user_file(const fs::path& path, std::size_t max_bytes) {
  Fd fd(open_unfollowed(path));
  if (fd.get() < 0) {
    if (errno == ELOOP) throw FileError(fmt::format("Refused {}: it is a symbolic link", path.string()));
    throw_errno("Cannot read", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("Cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) throw FileError(fmt::format("Refused {}: it is not a regular file", path.string()));
  // The size is checked again while reading: the file may grow meanwhile.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    throw FileError(fmt::format("Refused {}: it is larger than {} bytes", path.string(), max_bytes));
  return read_all(fd.get(), path, max_bytes);
}

void replace_file_durably(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode) {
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
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", temp, errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush", temp, errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail("cannot close", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
  sync_directory(dir);
}

std::FILE* open_for_append(const fs::path& path) { return std::fopen(path.c_str(), "abe"); }

std::FILE* open_for_writing(const fs::path& path) { return std::fopen(path.c_str(), "wbe"); }

void copy_file_replacing(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

void create_private_directory(const fs::path& path) {
  std::error_code ec;
  if (!path.parent_path().empty()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw_errno("cannot create", path.parent_path(), ec.value());
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw_errno("cannot create", path, err == EEXIST ? ENOTDIR : err);
  }
  // The umask may have taken owner bits away; nobody else has had any.
  if (::chmod(path.c_str(), 0700) != 0) throw_errno("cannot set the permissions of", path, errno);
}

void move_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("cannot move " + from.string() + " to", to, errno);
}

bool path_exists(const fs::path& path) { return ::access(path.c_str(), F_OK) == 0; }

std::unique_ptr<FileLock> FileLock::try_acquire(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw_errno("cannot open the lock file", path, errno);
  // flock locks belong to the open file: a second descriptor of this same
  // process is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    throw_errno("cannot lock", path, err);
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

}  // namespace holdra
