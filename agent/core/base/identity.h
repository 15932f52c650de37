#pragma once
// The computer's network identity: host name, default IPv4 address and the
// map from link-layer addresses to IPv4 addresses.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace holdra {

using json = nlohmann::ordered_json;

class CommonCalls;

// The host name from the network layer; "" (with a warning) when that fails.
// On Windows the computer name decides as choose_hostname says (a computer
// name that cannot be read leaves the host name as it is).
std::string get_hostname(CommonCalls calls);

// Windows rule: the host name is kept when, upper-cased, it starts with the
// upper-cased computer name; otherwise the computer name wins (logged at debug).
std::string choose_hostname(std::string_view host, std::string_view computer_name);

enum class AddressFamily { IPv4, IPv6, Link };

// One address of one network interface, as the system lists them.
struct InterfaceAddress {
  std::string interface;
  AddressFamily family;
  std::string address;  // dotted quad, IPv6 text, or MAC "aa:bb:cc:dd:ee:ff"
};

// Every address of every interface, in the order the system gives them.
std::vector<InterfaceAddress> list_interface_addresses(CommonCalls calls);

// The interface of the default IPv4 route in the text of /proc/net/route: the
// route that is up with destination and mask 0.0.0.0; among several, the one
// with the lowest metric (the first of equals).
std::optional<std::string> parse_default_route_interface(std::string_view proc_net_route);

// The interface of the default IPv4 route among the rows of a Windows routing
// table (WindowsCalls::default_routes): the lowest metric, the first of equals;
// rows without an interface name or an integer metric are skipped.
std::optional<std::string> choose_default_route_interface(const json& routes);

// The choice of the default address with the warning it calls for, if any.
struct DefaultIpChoice {
  std::optional<std::string> address;
  std::optional<std::string> warning;
};
DefaultIpChoice choose_default_ip(const std::optional<std::string>& default_interface,
                                  const std::vector<InterfaceAddress>& addresses);

// The first IPv4 address of the interface that carries the default IPv4 route
// (Windows: from the routing table; elsewhere: /proc/net/route); nothing (with a
// warning) when there is no such route or address.
std::optional<std::string> get_default_ip_by_gateway(CommonCalls calls);

// Upper-cased MAC -> first IPv4 address of its interface, over the interfaces
// that have an IPv4 address.
json map_mac_to_ip(const std::vector<InterfaceAddress>& addresses);
json get_ip_by_mac(CommonCalls calls);
// The address of a MAC address in such a map, whatever the case the source
// wrote it in; null when the map has none.
json ip_for_mac(const json& by_mac, std::string_view mac);

}  // namespace holdra
