#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "linux/os_collector.h"

namespace holdra {
namespace {

struct ReleaseCase {
  const char* name;
  std::string text;
  OsReleaseTriple expected;
};

class ReleaseTriples : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseTriples, Read) {
  const auto got = os_release_triple(parse_os_release(GetParam().text));
  EXPECT_EQ(got.name, GetParam().expected.name);
  EXPECT_EQ(got.version, GetParam().expected.version);
  EXPECT_EQ(got.codename, GetParam().expected.codename);
}

INSTANTIATE_TEST_SUITE_P(
    Distributions, ReleaseTriples,
    ::testing::Values(
        ReleaseCase{"debian",
                    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                    "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n",
                    {"Debian GNU/Linux", "12", "bookworm"}},
        ReleaseCase{"ubuntu_codename_only_in_ubuntu_key",
                    "NAME=\"Ubuntu\"\nVERSION_ID=\"16.04\"\nVERSION=\"16.04.7 LTS (Xenial Xerus)\"\n"
                    "UBUNTU_CODENAME=xenial\n",
                    {"Ubuntu", "16.04", "xenial"}},
        ReleaseCase{"centos_codename_from_version",
                    "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nVERSION_ID=\"7\"\n",
                    {"CentOS Linux", "7", "Core"}},
        ReleaseCase{
            "codename_after_comma", "NAME=Debian\nVERSION=\"8, Jessie\"\nVERSION_ID=8\n", {"Debian", "8", "Jessie"}},
        ReleaseCase{"version_with_digits_in_parentheses",
                    "NAME=\"SLES\"\nVERSION=\"15-SP5\"\nVERSION_ID=\"15.5\"\n",
                    {"SLES", "15.5", ""}},
        ReleaseCase{"arch_rolling",
                    "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n",
                    {"Arch Linux", "", ""}},
        ReleaseCase{"quoting_and_comments",
                    "# written by hand\n\n  NAME='Hand \"Made\"'\nVERSION_ID=\"1\\\"2\"\nbroken line\n"
                    "VERSION_CODENAME=a\\ b\n",
                    {"Hand \"Made\"", "1\"2", "a b"}},
        ReleaseCase{"empty", "", {"", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameVersionCase {
  const char* name;
  std::string text;
  std::pair<std::string, std::string> expected;  // ("!", "!"): fails
};

class StrictNameVersion : public ::testing::TestWithParam<NameVersionCase> {};

TEST_P(StrictNameVersion, Read) {
  const auto& c = GetParam();
  if (c.expected.first == "!")
    EXPECT_THROW(parse_os_release_name_version(c.text), HoldraError);
  else
    EXPECT_EQ(parse_os_release_name_version(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StrictNameVersion,
    ::testing::Values(NameVersionCase{"name_and_version",
                                      "NAME=\"Fedora Linux\"\n VERSION=\"39 (Server Edition)\" \n\nID=fedora\n",
                                      {"Fedora Linux", "39 (Server Edition)"}},
                      NameVersionCase{"absent_keys", "ID=custom\n", {"n/a", "n/a"}},
                      NameVersionCase{"second_equals_fails", "NAME=a=b\n", {"!", "!"}},
                      NameVersionCase{"comment_fails", "# comment\nNAME=x\n", {"!", "!"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListCase {
  const char* name;
  json (*parse)(std::string_view);
  std::string text;
  json expected;  // null: fails
};

class NetworkLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(NetworkLists, Parse) {
  const auto& c = GetParam();
  if (c.expected.is_null())
    EXPECT_THROW(c.parse(c.text), HoldraError);
  else
    EXPECT_EQ(c.parse(c.text), c.expected);
}

const char* ROUTE_HEADER =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT                         \n";

INSTANTIATE_TEST_SUITE_P(
    Files, NetworkLists,
    ::testing::Values(
        ListCase{"resolv_stub_resolver", parse_resolv_conf_nameservers,
                 "# This is /run/systemd/resolve/stub-resolv.conf\nnameserver 127.0.0.53\noptions edns0 trust-ad\n"
                 "search lan\n",
                 json::array({"127.0.0.53"})},
        ListCase{"resolv_several_in_order", parse_resolv_conf_nameservers,
                 "nameserver 192.168.1.1\nnameserver\t1.1.1.1\nnameserver  2001:4860:4860::8888 # google\n",
                 json::array({"192.168.1.1", "1.1.1.1", "2001:4860:4860::8888"})},
        ListCase{"resolv_indented_line_is_not_a_server", parse_resolv_conf_nameservers, "  nameserver 10.0.0.1\n",
                 json::array()},
        ListCase{"resolv_no_server_on_the_line", parse_resolv_conf_nameservers, "nameserver 10.0.0.1\nnameserver\n",
                 nullptr},
        ListCase{"resolv_empty", parse_resolv_conf_nameservers, "", json::array()},
        ListCase{"route_default_and_connected", parse_route_gateways,
                 std::string(ROUTE_HEADER) +
                     "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0                                 \n"
                     "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0                               \n",
                 json::array({"192.168.1.1"})},
        ListCase{"route_two_defaults_in_table_order", parse_route_gateways,
                 std::string(ROUTE_HEADER) + "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
                     "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
                 json::array({"10.0.0.1", "192.168.1.1"})},
        ListCase{"route_default_without_gateway_flag", parse_route_gateways,
                 std::string(ROUTE_HEADER) + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
                 json::array()},
        ListCase{"route_gateway_to_other_network_is_not_default", parse_route_gateways,
                 std::string(ROUTE_HEADER) + "eth0\t0000100A\t0101A8C0\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n",
                 json::array()},
        ListCase{"route_no_default", parse_route_gateways,
                 std::string(ROUTE_HEADER) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
                 json::array()},
        ListCase{"route_bad_gateway_column", parse_route_gateways,
                 std::string(ROUTE_HEADER) + "eth0\t00000000\tC0A8\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", nullptr},
        ListCase{"route_short_line", parse_route_gateways, std::string(ROUTE_HEADER) + "eth0 00000000\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Domains, TextAfterTheFirstDot) {
  EXPECT_EQ(domains_of_fqdn("web01.corp.example.com"), json::array({"corp.example.com"}));
  EXPECT_EQ(domains_of_fqdn("web01"), json::array());
}

}  // namespace
}  // namespace holdra
