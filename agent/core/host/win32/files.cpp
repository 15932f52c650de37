// File operations through Win32 interfaces.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/host_files.h"
#include "core/host/win32/wide_text.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {

// What an owner-only mode (0600) means here: only the local system account
// and the Administrators group may open the file, whatever the folder grants.
constexpr wchar_t PRIVATE_FILE_SDDL[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
// The same for a folder, inherited by what is created in it.
constexpr wchar_t PRIVATE_FOLDER_SDDL[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

[[noreturn]] void throw_win32(std::string_view what, const fs::path& path, DWORD err) {
  throw FileError(fmt::format("{} {}: {}", what, narrow(path.native()), win32_error_text(err)));
}

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// A security descriptor made from SDDL text, for creating `path` with it.
std::unique_ptr<void, LocalFreer> security_descriptor(const wchar_t* sddl, const fs::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
    throw_win32("cannot make the permissions of", path, ::GetLastError());
  return std::unique_ptr<void, LocalFreer>(sd);
}

[[noreturn]] void refuse_file(const fs::path& path, std::string_view why) {
  throw FileError(fmt::format("Refused {}: {}", narrow(path.native()), why));
}

// The rest of an open file; FileError when it cannot be read or holds more than
// `limit` bytes.
std::string read_all(HANDLE file, const fs::path& path, std::size_t limit = std::string::npos) {
  std::string text;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buf, sizeof buf, &got, nullptr)) throw_win32("Cannot read", path, ::GetLastError());
    if (got == 0) break;
    text.append(buf, got);
    if (text.size() > limit) refuse_file(path, fmt::format("it is larger than {} bytes", limit));
  }
  return text;
}

// Why a file opened with FILE_FLAG_OPEN_REPARSE_POINT is not a plain file (a
// link, a folder, a device or a pipe), or null when it is one.
const char* not_a_plain_file(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "it is a link";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(file) != FILE_TYPE_DISK)
    return "it is not a regular file";
  return nullptr;
}

HANDLE open_for_reading(const fs::path& path, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

bool is_missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

std::wstring temp_name_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto tag = (static_cast<unsigned long long>(rd()) << 20) ^
                   (static_cast<unsigned long long>(::GetCurrentProcessId()) << 8) ^ counter.fetch_add(1);
  return L"." + target.filename().native() + widen(fmt::format(".{:x}.tmp", tag));
}

bool owner_only(fs::perms mode) {
  return (mode & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
}

// A protected DACL on `path` (set explicitly, not inherited), to be kept when
// the file is replaced; none when the file has none or cannot be read.
struct KeptDacl {
  std::unique_ptr<void, LocalFreer> descriptor;
  PACL dacl = nullptr;
};
std::optional<KeptDacl> protected_dacl_of(const fs::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  KeptDacl kept{std::unique_ptr<void, LocalFreer>(sd), dacl};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (dacl == nullptr || !::GetSecurityDescriptorControl(sd, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0)
    return std::nullopt;
  return kept;
}

// Well-known accounts a trusted file may belong to and be writable by.
bool is_trusted_writer(PSID sid, PSID owner, PSID process_user) {
  if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  if (process_user != nullptr && ::EqualSid(sid, process_user)) return true;
  return owner != nullptr && ::EqualSid(sid, owner) && is_trusted_writer(owner, nullptr, process_user);
}

std::vector<unsigned char> process_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owner(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  std::vector<unsigned char> sid(length);
  ::CopySid(length, sid.data(), user->User.Sid);
  return sid;
}

constexpr ACCESS_MASK WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                     WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;

}  // namespace

std::string read_whole_file(const fs::path& path) {
  Handle file(open_for_reading(path));
  if (!file) throw_win32("Cannot read", path, ::GetLastError());
  return read_all(file.get(), path);
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  Handle file(open_for_reading(path));
  if (!file) {
    const DWORD err = ::GetLastError();
    if (is_missing(err)) return std::nullopt;
    throw_win32("Cannot read", path, err);
  }
  return read_all(file.get(), path);
}

TrustedFileRead read_trusted_file(const fs::path& path) {
  TrustedFileRead result;
  // The link itself, not what it points to: a link is refused below.
  Handle file(open_for_reading(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file) {
    const DWORD err = ::GetLastError();
    if (is_missing(err)) return result;
    result.outcome = TrustedFileRead::Outcome::Failed;
    result.reason = win32_error_text(err);
    return result;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    result.outcome = TrustedFileRead::Outcome::Failed;
    result.reason = win32_error_text(::GetLastError());
    return result;
  }
  auto refuse = [&](std::string reason) {
    result.outcome = TrustedFileRead::Outcome::Refused;
    result.reason = std::move(reason);
    return result;
  };
  if (const char* why = not_a_plain_file(file.get(), info)) return refuse(why);

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    result.outcome = TrustedFileRead::Outcome::Failed;
    result.reason = win32_error_text(rc);
    return result;
  }
  std::unique_ptr<void, LocalFreer> sd_owner(sd);
  std::vector<unsigned char> user = process_user_sid();
  PSID process_user = user.empty() ? nullptr : user.data();
  const std::string rule =
      "it must be a regular file owned by SYSTEM, Administrators or the agent's user and writable by them alone";
  if (owner == nullptr || !is_trusted_writer(owner, nullptr, process_user)) return refuse(rule);
  if (dacl == nullptr) return refuse(rule);  // no DACL: everyone may write
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & WRITE_RIGHTS) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!is_trusted_writer(sid, owner, process_user)) return refuse(rule);
  }
  try {
    result.content = read_all(file.get(), path);
    result.outcome = TrustedFileRead::Outcome::Read;
  } catch (const FileError& e) {
    result.outcome = TrustedFileRead::Outcome::Failed;
    result.reason = e.what();
  }
  return result;
}

namespace {

// The path the system reached through `file`, in the form GetFullPathNameW
// gives (a drive letter or \\server\share), or empty when it cannot tell.
std::wstring final_path_of(HANDLE file) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + buffer.substr(7);
      if (buffer.rfind(L"\\\\?\\", 0) == 0) return buffer.substr(4);
      return buffer;
    }
    buffer.assign(n, L'\0');
  }
  return {};
}

// `path` made absolute, with long names for short ones where it exists.
std::wstring full_long_path(const fs::path& path) {
  std::wstring full(::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr), L'\0');
  if (full.empty()) return path.native();
  full.resize(::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr));
  std::wstring longer(::GetLongPathNameW(full.c_str(), nullptr, 0), L'\0');
  if (longer.empty()) return full;
  longer.resize(::GetLongPathNameW(full.c_str(), longer.data(), static_cast<DWORD>(longer.size())));
  return longer.empty() ? full : longer;
}

}  // namespace

std::string read_user_file(const fs::path& path, std::size_t max_bytes) {
  // The link itself, not what it points to: a link is refused below.
  Handle file(open_for_reading(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file) throw_win32("Cannot read", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) throw_win32("Cannot read", path, ::GetLastError());
  if (const char* why = not_a_plain_file(file.get(), info)) refuse_file(path, why);
  const auto size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) refuse_file(path, fmt::format("it is larger than {} bytes", max_bytes));
  // A junction or link in one of its folders (which any user may make under
  // ProgramData) is followed by the system: the file reached must be the one asked.
  const std::wstring reached = final_path_of(file.get());
  const std::wstring asked = full_long_path(path);
  if (reached.empty()) refuse_file(path, "the system cannot say which file was opened");
  if (::CompareStringOrdinal(reached.c_str(), static_cast<int>(reached.size()), asked.c_str(),
                             static_cast<int>(asked.size()), TRUE) != CSTR_EQUAL)
    refuse_file(path, "a link in its folders leads to " + narrow(reached));
  return read_all(file.get(), path, max_bytes);
}

void replace_file_durably(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode) {
  const fs::path dir = path.parent_path();
  SECURITY_ATTRIBUTES private_attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  std::unique_ptr<void, LocalFreer> private_sd;
  if (mode && owner_only(*mode)) {
    private_sd = security_descriptor(PRIVATE_FILE_SDDL, path);
    private_attributes.lpSecurityDescriptor = private_sd.get();
  }
  std::optional<KeptDacl> kept;
  if (!mode) kept = protected_dacl_of(path);

  fs::path temp;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temp = dir / temp_name_for(path);
    created = ::CreateFileW(temp.c_str(), GENERIC_WRITE | WRITE_DAC, 0,
                            private_sd ? &private_attributes : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
      throw_win32("cannot create a temporary file for", path, ::GetLastError());
  }
  if (created == INVALID_HANDLE_VALUE) throw_win32("cannot create a temporary file for", path, ERROR_FILE_EXISTS);
  Handle file(created);

  auto fail = [&](std::string_view what, const fs::path& about, DWORD err) {
    file.reset();
    ::DeleteFileW(temp.c_str());
    throw_win32(what, about, err);
  };

  if (kept) {
    const DWORD rc = ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, kept->dacl, nullptr);
    if (rc != ERROR_SUCCESS) fail("cannot set the permissions of", temp, rc);
  }
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), data, chunk, &written, nullptr)) fail("cannot write", temp, ::GetLastError());
    data += written;
    left -= written;
  }
  if (!::FlushFileBuffers(file.get())) fail("cannot flush", temp, ::GetLastError());
  file.reset();
  // Write-through: the call returns once the rename is on the disk.
  if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    throw_win32("cannot replace", path, err);
  }
}

// "N": not inherited by the processes the agent starts.
std::FILE* open_for_append(const fs::path& path) { return ::_wfopen(path.c_str(), L"abN"); }

std::FILE* open_for_writing(const fs::path& path) { return ::_wfopen(path.c_str(), L"wbN"); }

void copy_file_replacing(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

void create_private_directory(const fs::path& path) {
  std::error_code ec;
  if (!path.parent_path().empty()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw FileError(fmt::format("cannot create {}: {}", narrow(path.parent_path().native()), ec.message()));
  }
  auto sd = security_descriptor(PRIVATE_FOLDER_SDDL, path);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  if (::CreateDirectoryW(path.c_str(), &attributes)) return;
  const DWORD err = ::GetLastError();
  const DWORD attributes_now = ::GetFileAttributesW(path.c_str());
  if (err == ERROR_ALREADY_EXISTS && attributes_now != INVALID_FILE_ATTRIBUTES &&
      (attributes_now & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return;
  throw_win32("cannot create", path, err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err);
}

void move_file(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
    throw_win32("cannot move " + narrow(from.native()) + " to", to, ::GetLastError());
}

bool path_exists(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::unique_ptr<FileLock> FileLock::try_acquire(const fs::path& path) {
  // Opened without sharing: a second open fails until this handle is closed
  // (by the destructor, or by the system when the process ends).
  HANDLE handle = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return nullptr;
    throw_win32("cannot open the lock file", path, err);
  }
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(handle)));
}

FileLock::~FileLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace holdra
