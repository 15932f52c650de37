#include "core/base/identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"

#if defined(__linux__)
#include <netpacket/packet.h>
#else
#include <net/if_dl.h>
#endif

namespace holdra {

namespace {

Logger& log() { return *get_logger(AGENT_LOG_NAME); }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string mac_text(const unsigned char* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    if (i) out += ':';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// The link-layer address of an interface entry, when the entry carries one.
#if defined(__linux__)
std::optional<std::string> link_address(const sockaddr* addr) {
  if (addr->sa_family != AF_PACKET) return std::nullopt;
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(addr);
  if (ll->sll_halen == 0) return std::nullopt;
  return mac_text(ll->sll_addr, std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr));
}
#else
std::optional<std::string> link_address(const sockaddr* addr) {
  if (addr->sa_family != AF_LINK) return std::nullopt;
  const auto* dl = reinterpret_cast<const sockaddr_dl*>(addr);
  if (dl->sdl_alen == 0) return std::nullopt;
  return mac_text(reinterpret_cast<const unsigned char*>(LLADDR(dl)), dl->sdl_alen);
}
#endif

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string choose_hostname(std::string_view host, std::string_view computer_name) {
  if (ascii_upper(host).starts_with(ascii_upper(computer_name))) return std::string(host);
  log().debug("The host name {} does not start with the computer name {}, using the computer name", host,
              computer_name);
  return std::string(computer_name);
}

std::string get_hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    log().warning("Cannot get the host name: {}", std::strerror(errno));
    return "";
  }
  return name;
}

std::vector<InterfaceAddress> list_interface_addresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) throw HoldraError(std::string("Cannot list network interfaces: ") + std::strerror(errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(head, ::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    switch (entry->ifa_addr->sa_family) {
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
          out.push_back({entry->ifa_name, AddressFamily::IPv4, text});
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
          out.push_back({entry->ifa_name, AddressFamily::IPv6, text});
        break;
      }
      default:
        if (auto mac = link_address(entry->ifa_addr)) out.push_back({entry->ifa_name, AddressFamily::Link, *mac});
    }
  }
  return out;
}

std::optional<std::string> parse_default_route_interface(std::string_view proc_net_route) {
  constexpr unsigned RTF_UP_FLAG = 0x1;
  std::optional<std::string> best;
  auto best_metric = std::numeric_limits<long long>::max();
  bool header = true;
  while (!proc_net_route.empty()) {
    auto end = proc_net_route.find('\n');
    auto line = proc_net_route.substr(0, end);
    proc_net_route.remove_prefix(end == std::string_view::npos ? proc_net_route.size() : end + 1);
    if (header) {
      header = false;
      continue;
    }
    auto f = fields_of(line);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (f.size() < 8) continue;
    auto destination = parse_number<unsigned long>(f[1], 16);
    auto flags = parse_number<unsigned>(f[3], 16);
    auto metric = parse_number<long long>(f[6], 10);
    auto mask = parse_number<unsigned long>(f[7], 16);
    if (!destination || !flags || !metric || !mask) continue;
    if (*destination != 0 || *mask != 0 || (*flags & RTF_UP_FLAG) == 0) continue;
    if (!best || *metric < best_metric) {
      best = std::string(f[0]);
      best_metric = *metric;
    }
  }
  return best;
}

DefaultIpChoice choose_default_ip(const std::optional<std::string>& default_interface,
                                  const std::vector<InterfaceAddress>& addresses) {
  if (!default_interface) return {std::nullopt, "No default adapter found for IPv4"};
  std::vector<std::string> found;
  for (const auto& a : addresses)
    if (a.interface == *default_interface && a.family == AddressFamily::IPv4) found.push_back(a.address);
  if (found.empty()) return {std::nullopt, "No addresses found for default adapter " + *default_interface};
  if (found.size() > 1) return {found.front(), "Found multiple default addrs, using first one " + json(found).dump()};
  return {found.front(), std::nullopt};
}

std::optional<std::string> get_default_ip_by_gateway() {
  auto route = parse_default_route_interface(read_text_file("/proc/net/route"));
  std::vector<InterfaceAddress> addresses;
  if (route) {
    try {
      addresses = list_interface_addresses();
    } catch (const HoldraError& e) {
      log().log(LogLevel::WARNING, "Cannot list the addresses of the default adapter", e);
    }
  }
  auto choice = choose_default_ip(route, addresses);
  if (choice.warning) log().warning("{}", *choice.warning);
  return choice.address;
}

json map_mac_to_ip(const std::vector<InterfaceAddress>& addresses) {
  json out = json::object();
  for (const auto& a : addresses) {
    if (a.family != AddressFamily::Link) continue;
    for (const auto& b : addresses) {
      if (b.interface == a.interface && b.family == AddressFamily::IPv4) {
        out[ascii_upper(a.address)] = b.address;
        break;
      }
    }
  }
  return out;
}

json get_ip_by_mac() { return map_mac_to_ip(list_interface_addresses()); }

}  // namespace holdra
