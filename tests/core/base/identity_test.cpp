#include "core/base/identity.h"

#include "core/base/system_calls.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace holdra {
namespace {

using F = AddressFamily;

constexpr std::string_view ROUTE_HEADER =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string route_table(std::string_view rows) { return std::string(ROUTE_HEADER) + std::string(rows); }

TEST(ParseDefaultRouteInterface, Tables) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"default route present",
       route_table("eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                   "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"),
       "eth0"},
      {"no default route",
       route_table("eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"), std::nullopt},
      {"several: lowest metric wins",
       route_table("wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                   "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                   "tun0\t00000000\t00000000\t0001\t0\t0\t700\t00000000\t0\t0\t0\n"),
       "eth0"},
      {"several with equal metrics: first wins",
       route_table("eth1\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                   "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"),
       "eth1"},
      {"a route that is down is skipped",
       route_table("eth1\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
                   "eth0\t00000000\t0100A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"),
       "eth0"},
      {"a zero destination with a mask is not default",
       route_table("eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"), std::nullopt},
      {"no gateway (point to point) still counts",
       route_table("ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"), "ppp0"},
      {"header only", route_table(""), std::nullopt},
      {"empty text", "", std::nullopt},
      {"malformed rows are skipped",
       route_table("eth0\tzz\n"
                   "eth1\t00000000\t0100A8C0\tXYZ\t0\t0\t0\t00000000\t0\t0\t0\n"
                   "eth2 00000000 0100A8C0 0003 0 0 5 00000000 0 0 0\n"),
       "eth2"},
      {"the header row is never a route",
       "eth9\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_default_route_interface(c.text), c.expected);
  }
}

TEST(ChooseDefaultRouteInterface, Tables) {
  const struct {
    const char* name;
    json routes;
    std::optional<std::string> expected;
  } cases[] = {
      {"one route", json::parse(R"([{"interface": "Ethernet", "interface_index": 7, "gateway": "192.0.2.1",
                                      "metric": 25}])"),
       "Ethernet"},
      {"the lowest metric wins",
       json::parse(R"([{"interface": "Wi-Fi", "metric": 55}, {"interface": "Ethernet", "metric": 25},
                       {"interface": "VPN", "metric": 30}])"),
       "Ethernet"},
      {"the first of equals wins",
       json::parse(R"([{"interface": "Ethernet 2", "metric": 25}, {"interface": "Ethernet", "metric": 25}])"),
       "Ethernet 2"},
      {"rows without a name or a metric are skipped",
       json::parse(R"([{"interface": null, "metric": 1}, {"interface": "", "metric": 1}, {"interface": "A"},
                       {"interface": "B", "metric": "5"}, "not a row", {"interface": "Ethernet", "metric": 40}])"),
       "Ethernet"},
      {"no default route", json::array(), std::nullopt},
      {"no answer", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_default_route_interface(c.routes), c.expected);
  }
}

TEST(ChooseDefaultIp, Tables) {
  const std::vector<InterfaceAddress> addresses = {
      {"lo", F::Link, "00:00:00:00:00:00"},       {"eth0", F::Link, "52:54:00:ab:cd:ef"},
      {"lo", F::IPv4, "127.0.0.1"},              {"eth0", F::IPv4, "192.168.1.20"},
      {"eth0", F::IPv4, "192.168.1.21"},         {"eth0", F::IPv6, "fe80::5054:ff:feab:cdef"},
      {"wlan0", F::IPv4, "10.0.0.7"},            {"tun0", F::IPv6, "fd00::1"},
  };
  const struct {
    const char* name;
    std::optional<std::string> interface;
    std::optional<std::string> address;
    std::optional<std::string> warning;
  } cases[] = {
      {"one address", "wlan0", "10.0.0.7", std::nullopt},
      {"several addresses: first, with a warning", "eth0", "192.168.1.20",
       R"(Found multiple default addrs, using first one ["192.168.1.20","192.168.1.21"])"},
      {"interface without IPv4", "tun0", std::nullopt, "No addresses found for default adapter tun0"},
      {"interface not listed", "eth5", std::nullopt, "No addresses found for default adapter eth5"},
      {"no default route", std::nullopt, std::nullopt, "No default adapter found for IPv4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = choose_default_ip(c.interface, addresses);
    EXPECT_EQ(choice.address, c.address);
    EXPECT_EQ(choice.warning, c.warning);
  }
}

TEST(MapMacToIp, Tables) {
  const struct {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    json expected;
  } cases[] = {
      {"upper-cased MAC to the first IPv4 address",
       {{"eth0", F::Link, "52:54:00:ab:cd:ef"},
        {"eth0", F::IPv4, "192.168.1.20"},
        {"eth0", F::IPv4, "192.168.1.21"}},
       {{"52:54:00:AB:CD:EF", "192.168.1.20"}}},
      {"interface without IPv4 is left out",
       {{"eth0", F::Link, "52:54:00:ab:cd:ef"},
        {"eth0", F::IPv6, "fe80::1"},
        {"wlan0", F::Link, "a4:c3:f0:11:22:33"},
        {"wlan0", F::IPv4, "10.0.0.7"}},
       {{"A4:C3:F0:11:22:33", "10.0.0.7"}}},
      {"IPv4 listed before the MAC",
       {{"br0", F::IPv4, "172.17.0.1"}, {"br0", F::Link, "02:42:ac:11:00:01"}},
       {{"02:42:AC:11:00:01", "172.17.0.1"}}},
      {"every MAC of an interface maps to its address",
       {{"bond0", F::Link, "aa:aa:aa:aa:aa:01"},
        {"bond0", F::Link, "aa:aa:aa:aa:aa:02"},
        {"bond0", F::IPv4, "10.1.1.1"}},
       {{"AA:AA:AA:AA:AA:01", "10.1.1.1"}, {"AA:AA:AA:AA:AA:02", "10.1.1.1"}}},
      {"interface with IPv4 but no MAC", {{"tun0", F::IPv4, "10.8.0.2"}}, json::object()},
      {"nothing", {}, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_mac_to_ip(c.addresses), c.expected);
  }
}

TEST(ChooseHostname, ComputerNameRule) {
  const struct {
    std::string_view host, computer_name, expected;
  } cases[] = {
      {"desk-042.corp.example", "DESK-042", "desk-042.corp.example"},
      {"DESK-042", "DESK-042", "DESK-042"},
      {"a-very-long-host-name", "A-VERY-LONG-HOS", "a-very-long-host-name"},
      {"laptop", "DESK-042", "DESK-042"},
      {"", "DESK-042", "DESK-042"},
      {"host", "", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_hostname(c.host, c.computer_name), c.expected);
}

TEST(Identity, ThisHost) {
  HostSystemCalls host;
  EXPECT_FALSE(get_hostname(host).empty());
  auto addresses = list_interface_addresses(host);
  bool loopback = false;
  for (const auto& a : addresses) loopback |= a.family == F::IPv4 && a.address == "127.0.0.1";
  EXPECT_TRUE(loopback);
  // Whatever the host's routes are, an answer is one of its IPv4 addresses.
  if (auto ip = get_default_ip_by_gateway(host)) {
    bool listed = false;
    for (const auto& a : addresses) listed |= a.family == F::IPv4 && a.address == *ip;
    EXPECT_TRUE(listed) << *ip;
  }
  auto by_mac = get_ip_by_mac(host);
  for (const auto& [mac, ip] : by_mac.items()) {
    EXPECT_EQ(mac.find_first_of("abcdef"), std::string::npos) << mac;
    EXPECT_TRUE(ip.is_string());
  }
}

// The identity comes from the routed system calls, so a recorded machine
// answers as it did, whatever the host running the test.
class RecordedMachine : public SystemCalls {
 public:
  std::string platform() const override { return "linux"; }
  json call(std::string_view operation, const json& args, const json&) override {
    asked.emplace_back(operation);
    if (operation == "host.name") return "desk-042";
    if (operation == "file.read" && args == json::array({"/proc/net/route"})) return routes;
    if (operation == "network.interfaces") return interfaces;
    throw HoldraError("not recorded: " + std::string(operation));
  }
  json routes = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                "eth1\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n";
  json interfaces = json::parse(R"([
    {"name": "lo", "family": "ipv4", "address": "127.0.0.1", "netmask": "255.0.0.0", "mac": null},
    {"name": "eth1", "family": "link", "address": "52:54:00:ab:cd:ef", "netmask": null, "mac": "52:54:00:ab:cd:ef"},
    {"name": "eth1", "family": "ipv6", "address": "fe80::1", "netmask": "ffff:ffff:ffff:ffff::", "mac": "52:54:00:ab:cd:ef"},
    {"name": "eth1", "family": "ipv4", "address": "192.168.2.17", "netmask": "255.255.255.0", "mac": "52:54:00:ab:cd:ef"},
    {"name": "odd0", "family": "can", "address": "x", "netmask": null, "mac": null},
    "not a row"
  ])");
  std::vector<std::string> asked;
};

TEST(Identity, ARecordedMachineAnswersItsOwnIdentity) {
  RecordedMachine machine;
  EXPECT_EQ(get_hostname(machine), "desk-042");
  EXPECT_EQ(get_default_ip_by_gateway(machine), "192.168.2.17");
  EXPECT_EQ(get_ip_by_mac(machine), json::parse(R"({"52:54:00:AB:CD:EF": "192.168.2.17"})"));
  // Sources that write MAC addresses in lower case find the same address.
  const json by_mac = get_ip_by_mac(machine);
  EXPECT_EQ(ip_for_mac(by_mac, "52:54:00:ab:cd:ef"), "192.168.2.17");
  EXPECT_EQ(ip_for_mac(by_mac, "52:54:00:AB:CD:EF"), "192.168.2.17");
  EXPECT_EQ(ip_for_mac(by_mac, "52:54:00:00:00:01"), nullptr);
  EXPECT_EQ(list_interface_addresses(machine).size(), 4u) << "rows of unknown families and malformed rows are skipped";

  // No routing table (a system without /proc): no default address, and no failure.
  machine.routes = nullptr;
  EXPECT_EQ(get_default_ip_by_gateway(machine), std::nullopt);
}

// A recorded Windows computer: its routing table and interfaces; it has no /proc.
class RecordedWindowsRoutes : public SystemCalls {
 public:
  std::string platform() const override { return "windows"; }
  json call(std::string_view operation, const json&, const json&) override {
    asked.emplace_back(operation);
    if (operation == "net.default_routes") {
      if (routes.is_boolean()) throw HoldraError("GetIpForwardTable2: Access is denied.");
      return routes;
    }
    if (operation == "network.interfaces") return interfaces;
    throw HoldraError("not recorded: " + std::string(operation));
  }
  json routes = json::parse(R"([
    {"interface": "Wi-Fi", "interface_index": 12, "gateway": "10.0.0.1", "metric": 80},
    {"interface": "Ethernet", "interface_index": 7, "gateway": "192.168.2.1", "metric": 30}])");
  json interfaces = json::parse(R"([
    {"name": "Loopback Pseudo-Interface 1", "family": "ipv4", "address": "127.0.0.1", "netmask": "255.0.0.0", "mac": null},
    {"name": "Wi-Fi", "family": "ipv4", "address": "10.0.0.23", "netmask": "255.255.255.0", "mac": "a4:c3:f0:11:22:33"},
    {"name": "Ethernet", "family": "ipv6", "address": "fe80::1", "netmask": "ffff:ffff:ffff:ffff::", "mac": "52:54:00:ab:cd:ef"},
    {"name": "Ethernet", "family": "ipv4", "address": "192.168.2.17", "netmask": "255.255.255.0", "mac": "52:54:00:ab:cd:ef"}
  ])");
  std::vector<std::string> asked;
};

TEST(Identity, OnWindowsTheDefaultRouteComesFromTheRoutingTable) {
  RecordedWindowsRoutes machine;
  EXPECT_EQ(get_default_ip_by_gateway(machine), "192.168.2.17");
  EXPECT_EQ(std::count(machine.asked.begin(), machine.asked.end(), "file.read"), 0) << "no /proc/net/route on Windows";

  machine.routes = json::array();
  EXPECT_EQ(get_default_ip_by_gateway(machine), std::nullopt);
  machine.routes = false;  // the table cannot be read: no default address, and no failure
  EXPECT_EQ(get_default_ip_by_gateway(machine), std::nullopt);
}

// A Windows computer: its host name and NetBIOS computer name, or a failure for either.
class WindowsNames : public SystemCalls {
 public:
  WindowsNames(json host, json computer) : host_(std::move(host)), computer_(std::move(computer)) {}
  std::string platform() const override { return "windows"; }
  json call(std::string_view operation, const json&, const json&) override {
    const json& answer = operation == "host.name" ? host_ : computer_;
    if (operation != "host.name" && operation != "host.computer_name")
      throw HoldraError("not recorded: " + std::string(operation));
    if (answer.is_boolean()) throw HoldraError("no answer for " + std::string(operation));
    return answer;
  }

 private:
  json host_, computer_;
};

TEST(Identity, OnWindowsTheComputerNameDecidesTheHostName) {
  struct Case {
    json host, computer;  // false: the call fails
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"desk-042.corp.example", "DESK-042", "desk-042.corp.example"},  // the computer name starts the host name
      {"laptop", "DESK-042", "DESK-042"},                              // another name: the computer name wins
      {"laptop", false, "laptop"},                                     // no computer name: the host name stays
      {"laptop", "", "laptop"},
      {false, "DESK-042", "DESK-042"},                                 // no host name: the computer name
  };
  for (const auto& c : cases) {
    WindowsNames machine(c.host, c.computer);
    EXPECT_EQ(get_hostname(machine), c.expected) << c.host << " " << c.computer;
  }
}

}  // namespace
}  // namespace holdra
