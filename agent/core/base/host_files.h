#pragma once
// The file operations that differ between systems, behind one interface; their
// implementation is the host file of the target (core/host/<system>/files.cpp).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace holdra {

// The whole file as bytes. Throws FileError naming the file and the reason.
std::string read_whole_file(const std::filesystem::path& path);
// The same, or nothing when the file does not exist.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// A file that decides whom the agent trusts, read only when it is a regular
// file owned by the agent's user or root and not writable by group or others.
// The checks and the read use one descriptor opened without following a link,
// so that the file cannot be swapped between them.
struct TrustedFileRead {
  enum class Outcome { Read, Missing, Refused, Failed } outcome = Outcome::Missing;
  std::string content;  // Read: the bytes
  std::string reason;   // Refused or Failed: why
};
TrustedFileRead read_trusted_file(const std::filesystem::path& path);

// A file that an unprivileged user may have made or replaced, read by an agent
// running as root or SYSTEM (a remote-desktop tool's configuration, an
// application's property list): read only when `path` itself is a regular
// file of at most `max_bytes`. A link, a fifo, a device or a folder is refused
// with FileError, as is (on Windows) a path that a junction or link in one of
// its folders leads elsewhere. The checks and the read use one handle, opened
// without following a link and without waiting on a fifo.
std::string read_user_file(const std::filesystem::path& path, std::size_t max_bytes);
// The size cap of read_user_file for the files the collectors read.
inline constexpr std::size_t USER_FILE_LIMIT = std::size_t{4} << 20;

// Replaces `path` by `bytes` in one step: written to a new file beside it,
// flushed to the disk, renamed over it, and the rename itself flushed. `mode`
// absent: a new file gets the default permissions less the umask and an
// existing target keeps its permission bits and owner. Present: exactly
// `mode`, from creation. Throws FileError; the target is untouched then.
void replace_file_durably(const std::filesystem::path& path, std::string_view bytes,
                          std::optional<std::filesystem::perms> mode);

// Opens (creating it if needed) a file for appending bytes, not inherited by
// child processes; null with errno set when it cannot be opened.
std::FILE* open_for_append(const std::filesystem::path& path);
// The same for writing from the start (an existing file is emptied).
std::FILE* open_for_writing(const std::filesystem::path& path);

// Copies a file over `to`, replacing what is there. Sets `ec` on failure.
// (The C++ library's copy_file cannot replace a file on Windows.)
void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
// Creates the folder `path` when it is missing, with owner-only permissions
// whatever the umask (missing parents get the default ones). An existing
// folder is left as it is. Throws FileError, also when `path` exists and is
// not a folder.
void create_private_directory(const std::filesystem::path& path);

// Renames a file. Throws FileError.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether something exists at `path` (a dangling link does not).
bool path_exists(const std::filesystem::path& path);

// An exclusive lock on a file, held while the object lives: another process
// (or another lock object) cannot take it meanwhile. The system ends it with
// the process, so a process that crashed leaves no stale lock behind.
class FileLock {
 public:
  // The lock, or null when someone else holds it. Creates the file when
  // missing (owner-only). Throws FileError when it cannot be opened at all.
  static std::unique_ptr<FileLock> try_acquire(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace holdra
