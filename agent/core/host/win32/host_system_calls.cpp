// The host's operating system through Win32 interfaces: one handler per
// operation name of the routed system call.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/base/host_files.h"
#include "core/base/system_calls.h"
#include "core/host/host_operations.h"
#include "core/host/win32/wide_text.h"
#include "core/host/win32/windows_access.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view what, const std::string& path, DWORD err) {
  throw FileError(fmt::format("Cannot {} {}: {}", what, path, win32_error_text(err)));
}

// "*" and "?" as the file system matches them: without regard to case.
bool wildcard_match(std::wstring_view pattern, std::wstring_view name) {
  std::size_t p = 0, n = 0, star = std::wstring_view::npos, resume = 0;
  auto same = [](wchar_t a, wchar_t b) { return std::towupper(a) == std::towupper(b); };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == L'?' || same(pattern[p], name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = n;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

bool has_wildcard(std::wstring_view part) { return part.find_first_of(L"*?") != std::wstring_view::npos; }

DWORD attributes_of(const std::string& path) { return ::GetFileAttributesW(widen(path).c_str()); }

// Seconds since 1970 of a FILETIME (100-nanosecond steps since 1601).
double unix_seconds(const FILETIME& t) {
  const unsigned long long ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  constexpr unsigned long long EPOCH_DIFFERENCE = 116444736000000000ULL;
  return (static_cast<double>(ticks) - static_cast<double>(EPOCH_DIFFERENCE)) / 1e7;
}

json host_name() { return computer_name_ex(ComputerNameDnsHostname); }

json fqdn() {
  try {
    const std::string full = computer_name_ex(ComputerNameDnsFullyQualified);
    if (!full.empty()) return full;
  } catch (const HoldraError&) {
  }
  return host_name();
}

json computer_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size))
    throw HoldraError("Cannot get the computer name: " + win32_error_text(::GetLastError()));
  return narrow(std::wstring_view(name, size));
}

std::string mac_text(const BYTE* bytes, ULONG length) {
  std::string out;
  for (ULONG i = 0; i < length; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

json address_text(const SOCKADDR* address) {
  if (address == nullptr) return nullptr;
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text))
      return std::string(text);
  } else if (address->sa_family == AF_INET6) {
    if (::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text))
      return std::string(text);
  }
  return nullptr;
}

json netmask_text(int family, unsigned prefix) {
  if (family == AF_INET) {
    if (prefix > 32) return nullptr;
    const unsigned long mask = prefix == 0 ? 0 : 0xFFFFFFFFul << (32 - prefix);
    return fmt::format("{}.{}.{}.{}", (mask >> 24) & 0xFF, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
  }
  if (prefix > 128) return nullptr;
  sockaddr_in6 mask{};
  mask.sin6_family = AF_INET6;
  for (unsigned i = 0; i < prefix; ++i) mask.sin6_addr.s6_addr[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
  return address_text(reinterpret_cast<const SOCKADDR*>(&mask));
}

const IP_ADAPTER_ADDRESSES* first_adapter(const std::vector<unsigned char>& buffer) {
  return buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
}

// The name an adapter has in the interface list: its friendly name (the
// interface's alias), else its adapter name.
std::string adapter_name(const IP_ADAPTER_ADDRESSES& adapter) {
  return adapter.FriendlyName ? narrow(adapter.FriendlyName) : std::string(adapter.AdapterName);
}

// The default IPv4 routes, each with its adapter's name as the interface list
// gives it and the metric Windows compares: the route's plus the adapter's
// IPv4 interface metric (read from the adapter list, which Wine answers too).
json default_routes() {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  const DWORD status = ::GetIpForwardTable2(AF_INET, &table);
  if (status != NO_ERROR) throw HoldraError("Cannot read the routing table: " + win32_error_text(status));
  struct Release {
    PMIB_IPFORWARD_TABLE2 table;
    ~Release() { ::FreeMibTable(table); }
  } release{table};
  const std::vector<unsigned char> adapters = adapter_addresses(AF_INET);
  json routes = json::array();
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0 || row.DestinationPrefix.Prefix.si_family != AF_INET ||
        row.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr != 0)
      continue;
    const IP_ADAPTER_ADDRESSES* adapter = first_adapter(adapters);
    while (adapter != nullptr && adapter->Luid.Value != row.InterfaceLuid.Value) adapter = adapter->Next;
    const json gateway = row.NextHop.si_family == AF_INET ? address_text(reinterpret_cast<const SOCKADDR*>(&row.NextHop.Ipv4))
                                                          : json(nullptr);
    routes.push_back(json{{"interface", adapter != nullptr ? json(adapter_name(*adapter)) : json(nullptr)},
                          {"interface_index", static_cast<std::int64_t>(row.InterfaceIndex)},
                          {"gateway", gateway},
                          {"metric", static_cast<std::int64_t>(row.Metric) +
                                         (adapter != nullptr ? static_cast<std::int64_t>(adapter->Ipv4Metric) : 0)}});
  }
  return routes;
}

}  // namespace

namespace host_operations {

json read_file(const std::string& path) { return read_whole_file(fs::path(widen(path))); }

json read_user(const std::string& path) { return read_user_file(fs::path(widen(path)), USER_FILE_LIMIT); }

json glob(const std::string& pattern) {
  const fs::path whole(widen(pattern));
  std::vector<fs::path> found{whole.root_path()};
  if (found.front().empty()) found.front() = fs::path();
  for (const fs::path& part : whole.relative_path()) {
    std::vector<fs::path> next;
    for (const fs::path& base : found) {
      if (!has_wildcard(part.native())) {
        next.push_back(base / part);
        continue;
      }
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(base.empty() ? fs::path(L".") : base, ec)) {
        const std::wstring name = entry.path().filename().native();
        // Hidden names are matched only by a pattern that starts with a dot, as on Linux.
        if (name.starts_with(L".") && !part.native().starts_with(L".")) continue;
        if (wildcard_match(part.native(), name)) next.push_back(base / name);
      }
    }
    found = std::move(next);
  }
  json paths = json::array();
  std::vector<std::string> texts;
  for (const fs::path& p : found) {
    if (::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) texts.push_back(narrow(p.native()));
  }
  std::sort(texts.begin(), texts.end());
  for (auto& t : texts) paths.push_back(std::move(t));
  return paths;
}

json exists(const std::string& path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

json is_file(const std::string& path) {
  const DWORD a = attributes_of(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

json is_dir(const std::string& path) {
  const DWORD a = attributes_of(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The mode as the C runtime's stat gives it on Windows: a folder or a regular
// file, read-only or not.
json stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) fail("stat", path, ::GetLastError());
  const bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  const std::int64_t mode = dir ? (0040000 | 0777) : (0100000 | (read_only ? 0444 : 0666));
  const std::int64_t size = dir ? 0 : static_cast<std::int64_t>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
                                                                data.nFileSizeLow);
  return json{{"size", size}, {"mtime", unix_seconds(data.ftLastWriteTime)}, {"mode", mode}};
}

json read_link(const std::string& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(fs::path(widen(path)), ec);
  if (ec) throw FileError(fmt::format("Cannot read the link {}: {}", path, ec.message()));
  return narrow(target.native());
}

json interface_addresses() {
  const std::vector<unsigned char> buffer = adapter_addresses(AF_UNSPEC);
  json rows = json::array();
  for (auto* a = first_adapter(buffer); a != nullptr; a = a->Next) {
    const std::string name = adapter_name(*a);
    const json mac = a->PhysicalAddressLength > 0 ? json(mac_text(a->PhysicalAddress, a->PhysicalAddressLength))
                                                  : json(nullptr);
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* address = u->Address.lpSockaddr;
      if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
      rows.push_back(json{{"name", name},
                          {"family", address->sa_family == AF_INET ? "ipv4" : "ipv6"},
                          {"address", address_text(address)},
                          {"netmask", netmask_text(address->sa_family, u->OnLinkPrefixLength)},
                          {"mac", mac}});
    }
    if (!mac.is_null())
      rows.push_back(json{{"name", name}, {"family", "link"}, {"address", mac}, {"netmask", nullptr}, {"mac", mac}});
  }
  return rows;
}

Table own_operations() {
  Table table = {
      {"host.name", [](std::string_view, const json&, const json&) { return host_name(); }},
      {"host.fqdn", [](std::string_view, const json&, const json&) { return fqdn(); }},
      {"host.computer_name", [](std::string_view, const json&, const json&) { return computer_name(); }},
      {"net.default_routes", [](std::string_view, const json&, const json&) { return default_routes(); }},
  };
  table.merge(wmi_operations());
  table.merge(registry_operations());
  table.merge(win32_operations());
  table.merge(windows_query_operations());
  table.merge(system_information_operations());
  return table;
}

}  // namespace host_operations

}  // namespace holdra
