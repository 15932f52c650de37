// Facts about the running system through Win32 interfaces.

#include <windows.h>

#include <cstdint>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/install_paths.h"
#include "core/base/logger.h"
#include "core/base/platform.h"
#include "core/base/time_utils.h"
#include "core/base/value_guard.h"
#include "core/host/win32/wide_text.h"

namespace holdra {

namespace {

Logger& log() { return *get_logger(AGENT_LOG_NAME); }

// The running system's version as it is, not as a manifest-less program is
// told by GetVersionEx.
struct OsVersion {
  DWORD major = 0, minor = 0, build = 0;
  std::string service_pack;
};
OsVersion real_os_version() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  OsVersion out;
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                         reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get == nullptr || get(&info) != 0) throw HoldraError("Cannot read the version of Windows");
  out.major = info.dwMajorVersion;
  out.minor = info.dwMinorVersion;
  out.build = info.dwBuildNumber;
  out.service_pack = fmt::format("SP{}", info.wServicePackMajor);
  return out;
}

// The release name of a version: "10" for 10.0 (Windows 11 too), "8.1", "7"...
std::string release_name(const OsVersion& v) {
  if (v.major == 10) return "10";
  if (v.major == 6 && v.minor == 3) return "8.1";
  if (v.major == 6 && v.minor == 2) return "8";
  if (v.major == 6 && v.minor == 1) return "7";
  return fmt::format("{}.{}", v.major, v.minor);
}

// The IANA name of a Windows zone ("Romance Standard Time" -> "Europe/Paris"),
// from the system's own copy of the zone data (icu.dll, Windows 10 1903 and
// later); nothing where the system has none.
std::optional<std::string> iana_zone_name(const wchar_t* windows_zone) {
  using ToIana = std::int32_t (*)(const char16_t*, std::int32_t, const char*, char16_t*, std::int32_t, int*);
  HMODULE icu = ::LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (icu == nullptr) return std::nullopt;
  auto to_iana = reinterpret_cast<ToIana>(
      reinterpret_cast<void*>(::GetProcAddress(icu, "ucal_getTimeZoneIDForWindowsID")));
  std::optional<std::string> name;
  if (to_iana != nullptr) {
    char16_t id[128] = {};
    int status = 0;  // U_ZERO_ERROR; above zero: a failure
    const auto* zone = reinterpret_cast<const char16_t*>(windows_zone);
    const std::int32_t length = to_iana(zone, -1, nullptr, id, 128, &status);
    if (status <= 0 && length > 0 && length < 128)
      name = narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(id), static_cast<std::size_t>(length)));
  }
  ::FreeLibrary(icu);
  return name;
}

}  // namespace

std::string libc_description() { return {}; }

LocalZone host_local_zone(std::time_t t) {
  std::tm local{};
  if (::localtime_s(&local, &t) != 0) throw HoldraError("The time " + std::to_string(t) + " cannot be represented");
  const std::time_t as_utc = ::_mkgmtime(&local);
  LocalZone zone{static_cast<long>(as_utc - t), local.tm_isdst > 0, std::nullopt};
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  if (::GetDynamicTimeZoneInformation(&info) != TIME_ZONE_ID_INVALID && info.TimeZoneKeyName[0] != L'\0')
    zone.name = iana_zone_name(info.TimeZoneKeyName);
  return zone;
}

std::filesystem::path executable_directory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::filesystem::current_path();
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

json current_user() {
  return host_value_guard(log()).run("current_user", GuardSpec{}, []() -> json {
    wchar_t name[257] = {};
    DWORD size = 257;
    if (!::GetUserNameW(name, &size)) throw HoldraError("Cannot get the user name: " + win32_error_text(::GetLastError()));
    return narrow(name);
  });
}

// "Windows-10-10.0.19045-SP0": the system, its release, its version and service pack.
json os_version() {
  return host_value_guard(log()).run("os_version", GuardSpec{}, []() -> json {
    const OsVersion v = real_os_version();
    return fmt::format("Windows-{}-{}.{}.{}-{}", release_name(v), v.major, v.minor, v.build, v.service_pack);
  });
}

}  // namespace holdra
