// The host's operating system through POSIX interfaces (Linux and macOS): one
// handler per operation name of the routed system call.

#include <arpa/inet.h>
#include <glob.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#if defined(__APPLE__)
#include <libproc.h>
#include <net/if_dl.h>
#include <sys/mount.h>
#include <sys/sysctl.h>
#else
#include <dirent.h>
#include <linux/if_packet.h>
#include <mntent.h>
#include <sys/sysinfo.h>
#endif

#include "core/base/text_utils.h"
#include "core/base/platform.h"
#include "core/base/process.h"
#include "core/base/host_files.h"
#include "core/base/system_calls.h"
#include "core/host/host_operations.h"

namespace holdra {

namespace {

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

[[noreturn]] void fail(std::string_view what, const std::string& path, int err) {
  throw FileError(fmt::format("Cannot {} {}: {}", what, path, error_text(err)));
}

std::string mac_text(const unsigned char* bytes, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

#if defined(__APPLE__)
double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtimespec.tv_sec) + static_cast<double>(st.st_mtimespec.tv_nsec) / 1e9;
}
constexpr int LINK_FAMILY = AF_LINK;
std::optional<std::string> link_address(const sockaddr* addr) {
  const auto* dl = reinterpret_cast<const sockaddr_dl*>(addr);
  if (dl->sdl_alen == 0) return std::nullopt;
  return mac_text(reinterpret_cast<const unsigned char*>(LLADDR(dl)), dl->sdl_alen);
}
#else
double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}
constexpr int LINK_FAMILY = AF_PACKET;
std::optional<std::string> link_address(const sockaddr* addr) {
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(addr);
  if (ll->sll_halen == 0) return std::nullopt;
  return mac_text(ll->sll_addr, std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr));
}
#endif

json group_json(const group& g) {
  json members = json::array();
  for (char** m = g.gr_mem; m != nullptr && *m != nullptr; ++m) members.push_back(*m);
  return json{{"name", g.gr_name ? g.gr_name : ""},
              {"gid", static_cast<std::int64_t>(g.gr_gid)},
              {"members", std::move(members)}};
}

// The user and group enumerations keep a cursor inside the C library.
std::mutex& database_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string> address_text(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf)) return buf;
  } else if (addr->sa_family == AF_INET6) {
    if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf)) return buf;
  }
  return std::nullopt;
}

// One interface request on an IPv4 datagram socket; the answer's address as a dotted quad.
json ipv4_request(const std::string& interface, unsigned long request, std::string_view what) {
  auto failed = [&](int err) {
    return HoldraError(fmt::format("Cannot get the IPv4 {} of {}: {}", what, interface, error_text(err)));
  };
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw failed(errno);
  ifreq req{};
  interface.copy(req.ifr_name, sizeof req.ifr_name - 1);
  const int rc = ::ioctl(fd, request, &req);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw failed(err);
  // The answer's family is not always filled in for a netmask: its address bytes are what counts.
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr);
  if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) throw failed(errno);
  return std::string(text);
}

}  // namespace

namespace host_operations {

json read_file(const std::string& path) { return read_whole_file(path); }

json read_user(const std::string& path) { return read_user_file(path, USER_FILE_LIMIT); }

json glob(const std::string& pattern) {
  glob_t found{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
  json paths = json::array();
  if (rc == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.push_back(found.gl_pathv[i]);
  }
  globfree(&found);
  if (rc == GLOB_NOSPACE) throw FileError(fmt::format("Cannot list {}: out of memory", pattern));
  return paths;
}

json exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

json is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

json is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

json stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail("stat", path, errno);
  return json{{"size", static_cast<std::int64_t>(st.st_size)},
              {"mtime", mtime_of(st)},
              {"mode", static_cast<std::int64_t>(st.st_mode)}};
}

json read_link(const std::string& path) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) fail("read the link", path, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // possibly cut short: try again with more room
  }
}

}  // namespace host_operations

namespace {

json all_users() {
  std::lock_guard lock(database_mutex());
  json users = json::array();
  setpwent();
  while (const passwd* p = getpwent()) {
    users.push_back(json{{"name", p->pw_name ? p->pw_name : ""},
                         {"uid", static_cast<std::int64_t>(p->pw_uid)},
                         {"gid", static_cast<std::int64_t>(p->pw_gid)},
                         {"gecos", p->pw_gecos ? p->pw_gecos : ""},
                         {"home", p->pw_dir ? p->pw_dir : ""},
                         {"shell", p->pw_shell ? p->pw_shell : ""}});
  }
  endpwent();
  return users;
}

json all_groups() {
  std::lock_guard lock(database_mutex());
  json groups = json::array();
  setgrent();
  while (const group* g = getgrent()) groups.push_back(group_json(*g));
  endgrent();
  return groups;
}

json group_by_id(std::int64_t gid) {
  if (gid < 0 || gid > static_cast<std::int64_t>(static_cast<gid_t>(-1))) return nullptr;
  std::vector<char> buf(4096);
  group g{};
  group* found = nullptr;
  while (true) {
    const int rc = getgrgid_r(static_cast<gid_t>(gid), &g, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) throw FileError(fmt::format("Cannot read the group {}: {}", gid, error_text(rc)));
    break;
  }
  return found ? group_json(*found) : json(nullptr);
}

}  // namespace

json host_operations::interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) fail("list", "the network interfaces", errno);
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);

  std::map<std::string, std::string> macs;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != LINK_FAMILY) continue;
    if (auto mac = link_address(a->ifa_addr)) macs.emplace(a->ifa_name, *mac);
  }
  json rows = json::array();
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const std::string name = a->ifa_name;
    auto mac = macs.find(name);
    const json mac_value = mac != macs.end() ? json(mac->second) : json(nullptr);
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) {
      rows.push_back(json{{"name", name},
                          {"family", family == AF_INET ? "ipv4" : "ipv6"},
                          {"address", text_or_null(address_text(a->ifa_addr))},
                          {"netmask", text_or_null(address_text(a->ifa_netmask))},
                          {"mac", mac_value}});
    } else if (family == LINK_FAMILY && mac != macs.end()) {
      rows.push_back(
          json{{"name", name}, {"family", "link"}, {"address", mac_value}, {"netmask", nullptr}, {"mac", mac_value}});
    }
  }
  return rows;
}

namespace {

json interface_ipv4_address(const std::string& interface) {
  return ipv4_request(interface, SIOCGIFADDR, "address");
}

json interface_ipv4_netmask(const std::string& interface) {
  return ipv4_request(interface, SIOCGIFNETMASK, "netmask");
}

json uname() {
  utsname names{};
  if (::uname(&names) != 0) throw HoldraError("uname failed: " + error_text(errno));
  return json{{"sysname", names.sysname}, {"nodename", names.nodename}, {"release", names.release},
              {"version", names.version},  {"machine", names.machine},   {"libc", libc_description()}};
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) throw HoldraError("Cannot get the host name: " + error_text(errno));
  return name;
}

json fqdn() {
  std::string host;
  try {
    host = host_name();
  } catch (const HoldraError&) {
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return host;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_canonname != nullptr && std::string_view(a->ai_canonname).find('.') != std::string_view::npos)
      return std::string(a->ai_canonname);
  }
  return host;
}

json login_user() { return current_user(); }

json locale_language() { return current_lang(); }

json logged_in_users() {
  // The utmp cursor lives inside the C library, like the user database's.
  std::lock_guard lock(database_mutex());
  json sessions = json::array();
  setutxent();
  while (const utmpx* entry = getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    auto field = [](const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); };
    sessions.push_back(json{{"name", field(entry->ut_user, sizeof entry->ut_user)},
                            {"terminal", field(entry->ut_line, sizeof entry->ut_line)},
                            {"host", field(entry->ut_host, sizeof entry->ut_host)},
                            {"started", static_cast<double>(entry->ut_tv.tv_sec) +
                                            static_cast<double>(entry->ut_tv.tv_usec) / 1e6}});
  }
  endutxent();
  return sessions;
}

json memory() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  if (page <= 0 || pages <= 0) throw HoldraError("Cannot read the physical memory");
  json available = nullptr;
#if defined(_SC_AVPHYS_PAGES)
  if (const long free_pages = ::sysconf(_SC_AVPHYS_PAGES); free_pages >= 0)
    available = static_cast<std::int64_t>(free_pages) * page;
#endif
  return json{{"total", static_cast<std::int64_t>(pages) * page}, {"available", available}};
}

json file_system_row(const std::string& device, const std::string& mountpoint, const std::string& type) {
  struct statvfs st {};
  std::int64_t total = 0;
  std::int64_t free = 0;
  if (::statvfs(mountpoint.c_str(), &st) == 0) {
    total = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
    free = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  }
  return json{{"device", device}, {"mountpoint", mountpoint}, {"fstype", type}, {"total", total}, {"free", free}};
}

json mounted_file_systems() {
  json rows = json::array();
#if defined(__APPLE__)
  struct statfs* list = nullptr;
  const int count = ::getmntinfo(&list, MNT_NOWAIT);
  if (count <= 0) throw HoldraError("Cannot list the mounted file systems: " + error_text(errno));
  for (int i = 0; i < count; ++i)
    rows.push_back(file_system_row(list[i].f_mntfromname, list[i].f_mntonname, list[i].f_fstypename));
#else
  FILE* table = ::setmntent("/proc/self/mounts", "r");
  if (table == nullptr) throw HoldraError("Cannot list the mounted file systems: " + error_text(errno));
  std::unique_ptr<FILE, int (*)(FILE*)> owner(table, ::endmntent);
  std::vector<char> buffer(4096);
  mntent entry{};
  while (::getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())) != nullptr)
    rows.push_back(file_system_row(entry.mnt_fsname, entry.mnt_dir, entry.mnt_type));
#endif
  return rows;
}

json uptime_seconds() {
#if defined(__APPLE__)
  timeval boot{};
  std::size_t size = sizeof boot;
  if (::sysctlbyname("kern.boottime", &boot, &size, nullptr, 0) != 0)
    throw HoldraError("Cannot read the boot time: " + error_text(errno));
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec - boot.tv_sec);
#else
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) throw HoldraError("Cannot read the uptime: " + error_text(errno));
  return static_cast<double>(info.uptime);
#endif
}

// The owner of the console device: the user logged in at the screen.
json console_user() {
#if defined(__APPLE__)
  struct stat st {};
  if (::stat("/dev/console", &st) != 0) throw HoldraError("Cannot read the console's owner: " + error_text(errno));
  std::lock_guard lock(database_mutex());
  const passwd* user = ::getpwuid(st.st_uid);
  if (user == nullptr || user->pw_name == nullptr || std::string_view(user->pw_name) == "root") return nullptr;
  return std::string(user->pw_name);
#else
  return nullptr;
#endif
}

json product_version() {
#if defined(__APPLE__)
  char version[64] = {};
  std::size_t size = sizeof version;
  if (::sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) != 0)
    throw HoldraError("Cannot read the product version: " + error_text(errno));
  return std::string(version);
#else
  throw UnknownOperationError("This system has no product version");
#endif
}

json environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? json(std::string(value)) : json(nullptr);
}

#if defined(__APPLE__)
json processes() {
  const int count = ::proc_listallpids(nullptr, 0);
  if (count <= 0) throw HoldraError("Cannot list the processes: " + error_text(errno));
  std::vector<pid_t> pids(static_cast<std::size_t>(count) * 2);
  const int listed = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  json rows = json::array();
  for (int i = 0; i < listed; ++i) {
    const pid_t pid = pids[static_cast<std::size_t>(i)];
    proc_bsdinfo info{};
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) continue;
    char path[PROC_PIDPATHINFO_MAXSIZE] = {};
    const std::string exe = ::proc_pidpath(pid, path, sizeof path) > 0 ? path : "";
    json cmdline = json::array();
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    std::vector<char> args(1 << 16);
    std::size_t size = args.size();
    if (::sysctl(mib, 3, args.data(), &size, nullptr, 0) == 0 && size > sizeof(int)) {
      int argc = 0;
      std::memcpy(&argc, args.data(), sizeof argc);
      std::size_t at = sizeof argc;
      while (at < size && args[at] != '\0') ++at;  // the executable path
      while (at < size && args[at] == '\0') ++at;
      for (int n = 0; n < argc && at < size; ++n) {
        const std::string arg(args.data() + at, strnlen(args.data() + at, size - at));
        cmdline.push_back(arg);
        at += arg.size() + 1;
      }
    }
    rows.push_back(json{{"pid", static_cast<std::int64_t>(pid)},
                        {"name", std::string(info.pbi_name[0] ? info.pbi_name : info.pbi_comm)},
                        {"status", info.pbi_status == SZOMB ? "zombie" : "running"},
                        {"exe", exe},
                        {"cmdline", std::move(cmdline)}});
  }
  return rows;
}
#else
json processes() {
  json rows = json::array();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) throw HoldraError("Cannot list the processes: " + error_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  auto read_text = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string base = "/proc/" + name;
    const std::string stat_line = read_text(base + "/stat");
    const auto close = stat_line.rfind(')');
    if (close == std::string::npos || close + 2 >= stat_line.size()) continue;  // gone meanwhile
    const char state = stat_line[close + 2];
    std::string comm = read_text(base + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    json cmdline = json::array();
    const std::string args = read_text(base + "/cmdline");
    for (std::size_t at = 0; at < args.size();) {
      const auto end = args.find('\0', at);
      cmdline.push_back(args.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    std::string exe;
    try {
      exe = host_operations::read_link(base + "/exe").get<std::string>();
    } catch (const FileError&) {
    }
    std::int64_t pid = 0;
    std::from_chars(name.data(), name.data() + name.size(), pid);
    rows.push_back(json{{"pid", pid},
                        {"name", comm},
                        {"status", state == 'Z' ? "zombie" : state == 'R' ? "running" : "sleeping"},
                        {"exe", exe},
                        {"cmdline", std::move(cmdline)}});
  }
  return rows;
}
#endif

// {"exit_code", "stdout", "stderr"} of the last stage; named arguments
// "timeout_ms", "environment" and "input" (the first stage's standard input).
json pipeline(std::string_view op, const json& args, const json& kwargs) {
  const json& given = args.is_array() && !args.empty() ? args[0] : json();
  if (!given.is_array() || given.empty()) throw HoldraError(fmt::format("{}: argument 0 is not a list of commands", op));
  std::vector<std::vector<std::string>> stages;
  for (std::size_t i = 0; i < given.size(); ++i) stages.push_back(texts_argument(op, given, i));
  std::optional<std::string> input;
  if (kwargs.is_object() && kwargs.contains("input")) {
    if (!kwargs["input"].is_string()) throw HoldraError(fmt::format("{}: the input is not a text", op));
    input = kwargs["input"].get<std::string>();
  }
  return host_operations::command_json(execute_pipeline(
      stages, CommandOptions{timeout_argument(kwargs), host_operations::environment_argument(op, kwargs)}, input));
}

}  // namespace

host_operations::Table host_operations::own_operations() {
  return {
      {"users.all", [](std::string_view, const json&, const json&) { return all_users(); }},
      {"groups.all", [](std::string_view, const json&, const json&) { return all_groups(); }},
      {"groups.by_id",
       [](std::string_view op, const json& a, const json&) { return group_by_id(integer_argument(op, a, 0)); }},
      {"network.ipv4_address",
       [](std::string_view op, const json& a, const json&) { return interface_ipv4_address(text_argument(op, a, 0)); }},
      {"network.ipv4_netmask",
       [](std::string_view op, const json& a, const json&) { return interface_ipv4_netmask(text_argument(op, a, 0)); }},
      {"host.name", [](std::string_view, const json&, const json&) { return json(host_name()); }},
      {"host.uname", [](std::string_view, const json&, const json&) { return uname(); }},
      {"host.fqdn", [](std::string_view, const json&, const json&) { return fqdn(); }},
      {"users.current", [](std::string_view, const json&, const json&) { return login_user(); }},
      {"process.language", [](std::string_view, const json&, const json&) { return locale_language(); }},
      {"users.logged_in", [](std::string_view, const json&, const json&) { return logged_in_users(); }},
      {"command.pipeline", pipeline},
      {"host.memory", [](std::string_view, const json&, const json&) { return memory(); }},
      {"disk.partitions", [](std::string_view, const json&, const json&) { return mounted_file_systems(); }},
      {"host.uptime", [](std::string_view, const json&, const json&) { return uptime_seconds(); }},
      {"users.console", [](std::string_view, const json&, const json&) { return console_user(); }},
      {"host.product_version", [](std::string_view, const json&, const json&) { return product_version(); }},
      {"process.environment_variable",
       [](std::string_view op, const json& a, const json&) { return environment_variable(text_argument(op, a, 0)); }},
      {"process.list", [](std::string_view, const json&, const json&) { return processes(); }},
  };
}

}  // namespace holdra
