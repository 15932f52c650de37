#include "core/base/identity.h"

#include <charconv>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/system_calls.h"

namespace holdra {

namespace {

Logger& log() { return *get_logger(AGENT_LOG_NAME); }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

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

}  // namespace

std::string choose_hostname(std::string_view host, std::string_view computer_name) {
  if (ascii_upper(host).starts_with(ascii_upper(computer_name))) return std::string(host);
  log().debug("The host name {} does not start with the computer name {}, using the computer name", host,
              computer_name);
  return std::string(computer_name);
}

std::string get_hostname(CommonCalls calls) {
  std::string host;
  try {
    const json name = calls.hostname();
    if (name.is_string())
      host = name.get<std::string>();
    else
      log().warning("Cannot get the host name: no answer");
  } catch (const std::exception& e) {
    log().warning("Cannot get the host name: {}", e.what());
  }
  if (calls.platform() != WINDOWS_PLATFORM) return host;
  try {
    const json computer_name = WindowsCalls(calls.routed()).computer_name();
    if (computer_name.is_string() && !computer_name.get_ref<const std::string&>().empty())
      return choose_hostname(host, computer_name.get<std::string>());
  } catch (const std::exception& e) {
    log().warning("Cannot get the computer name: {}", e.what());
  }
  return host;
}

std::vector<InterfaceAddress> list_interface_addresses(CommonCalls calls) {
  const json rows = calls.interface_addresses();
  if (!rows.is_array()) throw HoldraError("Cannot list network interfaces: no answer");
  std::vector<InterfaceAddress> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto name = row.find("name");
    const auto family = row.find("family");
    const auto address = row.find("address");
    if (name == row.end() || family == row.end() || address == row.end() || !name->is_string() ||
        !family->is_string() || !address->is_string())
      continue;
    const std::string& kind = family->get_ref<const std::string&>();
    AddressFamily f;
    if (kind == "ipv4")
      f = AddressFamily::IPv4;
    else if (kind == "ipv6")
      f = AddressFamily::IPv6;
    else if (kind == "link")
      f = AddressFamily::Link;
    else
      continue;
    out.push_back({name->get<std::string>(), f, address->get<std::string>()});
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

std::optional<std::string> choose_default_route_interface(const json& routes) {
  std::optional<std::string> best;
  std::int64_t best_metric = 0;
  for (const auto& route : routes.is_array() ? routes : json::array()) {
    if (!route.is_object()) continue;
    const json name = route.value("interface", json());
    const json metric = route.value("metric", json());
    if (!name.is_string() || name.get_ref<const std::string&>().empty() || !metric.is_number_integer()) continue;
    if (!best || metric.get<std::int64_t>() < best_metric) {
      best = name.get<std::string>();
      best_metric = metric.get<std::int64_t>();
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

std::optional<std::string> get_default_ip_by_gateway(CommonCalls calls) {
  std::optional<std::string> route;
  if (calls.platform() == WINDOWS_PLATFORM) {
    try {
      route = choose_default_route_interface(WindowsCalls(calls.routed()).default_routes());
    } catch (const HoldraError& e) {
      log().warning("Cannot read the routing table: {}", e.what());
    }
  } else {
    std::string routes;
    try {
      const json text = calls.read_file("/proc/net/route");
      if (text.is_string()) routes = text.get<std::string>();
    } catch (const FileError&) {
      // no routing table to read: no default route
    }
    route = parse_default_route_interface(routes);
  }
  std::vector<InterfaceAddress> addresses;
  if (route) {
    try {
      addresses = list_interface_addresses(calls);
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

json get_ip_by_mac(CommonCalls calls) { return map_mac_to_ip(list_interface_addresses(calls)); }

json ip_for_mac(const json& by_mac, std::string_view mac) {
  if (!by_mac.is_object()) return nullptr;
  const auto found = by_mac.find(ascii_upper(mac));
  return found != by_mac.end() ? *found : json(nullptr);
}

}  // namespace holdra
