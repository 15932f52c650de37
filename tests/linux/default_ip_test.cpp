#include "linux/default_ip.h"

#include <gtest/gtest.h>

namespace holdra {
namespace {

struct IpRouteCase {
  const char* name;
  std::string output;
  std::optional<std::string> expected;
};

class IpRoute : public ::testing::TestWithParam<IpRouteCase> {};

TEST_P(IpRoute, DeviceOfTheDefaultRoute) {
  EXPECT_EQ(parse_ip_route_default_device(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, IpRoute,
    ::testing::Values(
        // A later line names another device: the default route still decides.
        IpRouteCase{"default_first",
                    "default via 192.168.1.1 dev wlp2s0 proto dhcp src 192.168.1.37 metric 600\n"
                    "172.17.0.0/16 dev docker0 proto kernel scope link src 172.17.0.1 linkdown\n"
                    "192.168.1.0/24 dev wlp2s0 proto kernel scope link src 192.168.1.37 metric 600\n",
                    "wlp2s0"},
        IpRouteCase{"default_after_other_routes",
                    "10.8.0.0/24 dev tun0 scope link\ndefault via 10.0.2.2 dev enp0s3 proto dhcp metric 100\n",
                    "enp0s3"},
        IpRouteCase{"two_defaults_first_wins",
                    "default via 10.0.0.1 dev eth0 metric 100\ndefault via 10.0.1.1 dev eth1 metric 200\n", "eth0"},
        IpRouteCase{"no_default_route", "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.5\n",
                    std::nullopt},
        IpRouteCase{"default_without_device", "default via 10.0.0.1\n", std::nullopt},
        IpRouteCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace holdra
