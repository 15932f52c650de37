// Facts about the running system through POSIX interfaces.

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/install_paths.h"
#include "core/base/logger.h"
#include "core/base/platform.h"
#include "core/base/time_utils.h"
#include "core/base/value_guard.h"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace holdra {

namespace {

Logger& log() { return *get_logger(AGENT_LOG_NAME); }

}  // namespace

#if defined(__GLIBC__)
std::string libc_description() { return std::string("glibc") + gnu_get_libc_version(); }
#else
std::string libc_description() { return {}; }
#endif

LocalZone host_local_zone(std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) throw HoldraError("The time " + std::to_string(t) + " cannot be represented");
  const char* tz = std::getenv("TZ");
  return LocalZone{tm.tm_gmtoff, tm.tm_isdst > 0, local_zone_name(tz ? std::optional<std::string>(tz) : std::nullopt)};
}

std::filesystem::path executable_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

json current_user() {
  return host_value_guard(log()).run("current_user", GuardSpec{}, []() -> json {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr) throw HoldraError("No user entry for the uid " + std::to_string(::getuid()));
    return std::string(found->pw_name);
  });
}

json os_version() {
  return host_value_guard(log()).run("os_version", GuardSpec{}, []() -> json {
    utsname names{};
    if (::uname(&names) != 0) throw HoldraError("uname failed");
    return format_os_version(names.sysname, names.release, names.machine, libc_description());
  });
}

}  // namespace holdra
