#include "core/update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/base/digest.h"
#include "core/base/version.h"
#include "core/keys/crypto.h"
#include "core/update/update.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {

// How much of VERSION is kept to read its first line.
constexpr std::size_t MAX_VERSION_FILE_READ = 4096;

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

std::string archive_error(struct archive* reader) {
  const char* text = archive_error_string(reader);
  return text ? text : "unknown error";
}

using Reader = std::unique_ptr<struct archive, ReadFree>;

Reader open_package(const fs::path& archive_path) {
  Reader reader(archive_read_new());
  if (!reader) throw UpdateError("Cannot read the package: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    throw UpdateError(fmt::format("Cannot open the package {}: {}", archive_path.string(), archive_error(reader.get())));
  }
  return reader;
}

// The next member's header, or null at the end of the archive.
struct archive_entry* next_member(struct archive* reader, const fs::path& archive_path) {
  struct archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(reader, &entry);
  if (rc == ARCHIVE_EOF) return nullptr;
  if (rc < ARCHIVE_WARN) {
    throw UpdateError(fmt::format("Cannot read the package {}: {}", archive_path.string(), archive_error(reader)));
  }
  return entry;
}

std::string member_name(struct archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  return raw ? raw : "";
}

bool is_link(struct archive_entry* entry) {
  return archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
}

// Hands the member's bytes to `sink` block by block, in order. A sparse member
// (whose holes would have to be made up) is refused: no package needs one.
template <class Sink>
void read_member(struct archive* reader, const std::string& name, Sink&& sink) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t next = 0;
  for (;;) {
    const int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return;
    if (rc < ARCHIVE_WARN) {
      throw UpdateError(fmt::format("Cannot read {} from the package: {}", name, archive_error(reader)));
    }
    if (offset != next) throw UpdateError(fmt::format("Package member is sparse: {}", name));
    sink(block, size);
    next = offset + static_cast<la_int64_t>(size);
  }
}

bool is_signing_member(const fs::path& relative) {
  return relative == PACKAGE_MANIFEST_NAME || relative == PACKAGE_SIGNATURE_NAME;
}

// First pass: SHA256SUMS and its signature, wherever they are in the archive;
// the list is parsed only once the maker's signature over it verified.
std::map<std::string, std::string> read_signed_manifest(const fs::path& archive_path,
                                                        std::string_view maker_public_pem) {
  const Reader reader = open_package(archive_path);
  std::optional<std::string> manifest;
  std::optional<std::string> signature;
  while (struct archive_entry* entry = next_member(reader.get(), archive_path)) {
    const std::string name = member_name(entry);
    const auto relative = member_path(name);
    if (!relative || !is_signing_member(*relative)) continue;
    if (is_link(entry) || archive_entry_filetype(entry) != AE_IFREG) {
      throw UpdateError(fmt::format("Package member is not a plain file: {}", name));
    }
    auto& slot = *relative == PACKAGE_MANIFEST_NAME ? manifest : signature;
    if (slot) throw UpdateError(fmt::format("Package member appears twice: {}", name));
    std::string data;
    read_member(reader.get(), name, [&](const void* block, std::size_t size) {
      if (data.size() + size > MAX_PACKAGE_MANIFEST_BYTES) {
        throw UpdateError(fmt::format("Package member is too large: {}", name));
      }
      data.append(static_cast<const char*>(block), size);
    });
    slot = std::move(data);
  }
  if (!manifest) throw UpdateError(fmt::format("the package is not signed: it has no {}", PACKAGE_MANIFEST_NAME));
  if (!signature) throw UpdateError(fmt::format("the package is not signed: it has no {}", PACKAGE_SIGNATURE_NAME));
  std::optional<PublicKey> key;
  try {
    key = PublicKey::from_pem(maker_public_pem);
  } catch (const CryptoError& e) {
    throw UpdateError(fmt::format("the maker's key cannot check the package: {}", e.what()));
  }
  try {
    validate_with_public_key(*key, *manifest, *signature);
  } catch (const CryptoError&) {
    throw UpdateError(fmt::format("the package's signature ({}) is not the maker's", PACKAGE_SIGNATURE_NAME));
  }
  return parse_package_manifest(*manifest);
}

// Second pass: every member against the signed list, unpacked into `dir` when
// one is given. Returns the package's version.
std::string check_members(const fs::path& archive_path, const std::map<std::string, std::string>& listed,
                          const fs::path* dir) {
  if (!listed.contains("VERSION")) throw UpdateError(fmt::format("{} does not list VERSION", PACKAGE_MANIFEST_NAME));
  const Reader reader = open_package(archive_path);
  std::set<std::string> seen;
  std::string version_text;
  while (struct archive_entry* entry = next_member(reader.get(), archive_path)) {
    const std::string name = member_name(entry);
    const auto relative = member_path(name);
    if (!relative) throw UpdateError(fmt::format("Package member leaves the package folder: {}", name));
    if (is_link(entry)) throw UpdateError(fmt::format("Package member is a link: {}", name));
    const mode_t kind = archive_entry_filetype(entry);
    const mode_t permissions = archive_entry_perm(entry) & 0755;
    if (relative->empty()) {
      // "./": the package folder itself, which keeps its owner-only permissions.
      if (kind == AE_IFDIR) continue;
      throw UpdateError(fmt::format("Package member has no name: {}", name));
    }
    if (is_signing_member(*relative)) continue;  // checked by the first pass
    const fs::path target = dir ? *dir / *relative : fs::path();
    if (kind == AE_IFDIR) {
      if (dir) {
        make_dirs(target);
        if (::chmod(target.c_str(), permissions | 0700) != 0) {
          throw UpdateError(fmt::format("Cannot set permissions of {}: {}", target.string(), std::strerror(errno)));
        }
      }
      continue;
    }
    if (kind != AE_IFREG) throw UpdateError(fmt::format("Package member is not a plain file or folder: {}", name));
    const std::string path = relative->generic_string();
    const auto listing = listed.find(path);
    if (listing == listed.end()) {
      throw UpdateError(fmt::format("Package member is not listed in {}: {}", PACKAGE_MANIFEST_NAME, name));
    }
    if (!seen.insert(path).second) throw UpdateError(fmt::format("Package member appears twice: {}", name));

    std::optional<FileHandle> out;
    if (dir) {
      make_dirs(target.parent_path());
      // No link can be in the folder (none is unpacked and nobody else can
      // write there); O_NOFOLLOW keeps it that way should one appear.
      out.emplace(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out->get() < 0) {
        throw UpdateError(fmt::format("Cannot create {}: {}", target.string(), std::strerror(errno)));
      }
    }
    Sha256 digest;
    read_member(reader.get(), name, [&](const void* block, std::size_t size) {
      digest.update(block, size);
      if (out) write_all(out->get(), block, size, target);
      if (path == "VERSION" && version_text.size() < MAX_VERSION_FILE_READ) {
        version_text.append(static_cast<const char*>(block), std::min(size, MAX_VERSION_FILE_READ - version_text.size()));
      }
    });
    if (digest.hex() != listing->second) {
      throw UpdateError(
          fmt::format("Package member does not match its SHA-256 in {}: {}", PACKAGE_MANIFEST_NAME, name));
    }
    if (out) {
      if (::fchmod(out->get(), permissions | 0600) != 0 || ::close(out->release()) != 0) {
        throw UpdateError(fmt::format("Cannot write {}: {}", target.string(), std::strerror(errno)));
      }
    }
  }
  for (const auto& [path, hash] : listed) {
    if (!seen.contains(path)) {
      throw UpdateError(fmt::format("the package lacks {}, which {} lists", path, PACKAGE_MANIFEST_NAME));
    }
  }
  std::string version = version_line(version_text);
  if (version.empty()) throw UpdateError("the package's VERSION holds no version");
  return version;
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

std::map<std::string, std::string> parse_package_manifest(std::string_view text) {
  if (text.size() > MAX_PACKAGE_MANIFEST_BYTES) throw UpdateError(fmt::format("{} is too large", PACKAGE_MANIFEST_NAME));
  if (text.empty()) throw UpdateError(fmt::format("{} lists no file", PACKAGE_MANIFEST_NAME));
  if (text.back() != '\n') throw UpdateError(fmt::format("{} does not end with a line end", PACKAGE_MANIFEST_NAME));
  constexpr std::size_t HASH_LENGTH = 64;
  std::map<std::string, std::string> files;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(line.size() + 1);
    const auto bad = [&](std::string_view why) {
      return UpdateError(fmt::format("{} line {}: {}", PACKAGE_MANIFEST_NAME, number, why));
    };
    if (line.size() <= HASH_LENGTH + 2 || line.substr(HASH_LENGTH, 2) != "  ") {
      throw bad("not \"<SHA-256>  <path>\"");
    }
    const std::string_view hash = line.substr(0, HASH_LENGTH);
    if (!std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      throw bad("the hash is not 64 lower-case hexadecimal digits");
    }
    const std::string path(line.substr(HASH_LENGTH + 2));
    const auto normal = member_path(path);
    if (path.find('\0') != std::string::npos || !normal || normal->empty() || normal->generic_string() != path) {
      throw bad("the path is not a plain relative path");
    }
    if (is_signing_member(*normal)) throw bad("it lists the signed list itself");
    if (!files.emplace(path, hash).second) throw bad("a path listed twice");
  }
  return files;
}

std::string verify_package(const fs::path& archive_path, std::string_view maker_public_pem) {
  return check_members(archive_path, read_signed_manifest(archive_path, maker_public_pem), nullptr);
}

std::string extract_package(const fs::path& archive_path, const fs::path& dir, std::string_view maker_public_pem) {
  return check_members(archive_path, read_signed_manifest(archive_path, maker_public_pem), &dir);
}

}  // namespace holdra
