#include "cli/options.h"

#include <gtest/gtest.h>

#include "core/base/errors.h"

namespace holdra {
namespace {

using Args = std::vector<std::string>;

struct DispatchCase {
  Args args;
  Action expected;
};

class DispatchOrder : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchOrder, FirstMatchingActionWins) {
  EXPECT_EQ(choose_action(parse_command_line(GetParam().args)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchOrder,
    ::testing::Values(
        DispatchCase{{}, Action::run_agent},
        DispatchCase{{"-v", "-c"}, Action::print_version},
        DispatchCase{{"-c", "-v"}, Action::print_version},
        DispatchCase{{"--config", "-id"}, Action::print_agent_id},
        DispatchCase{{"-c", "-s"}, Action::print_config},
        DispatchCase{{"-j", ""}, Action::print_inventory},
        DispatchCase{{"-s", "--json=k"}, Action::print_inventory},
        DispatchCase{{"-g", "-s"}, Action::send_inventory},
        DispatchCase{{"--remocker", "", "-g"}, Action::print_geolocation},
        DispatchCase{{"--remocker", ""}, Action::record_probes},
        DispatchCase{{"--winupdates", "-zl"}, Action::print_windows_updates},
        DispatchCase{{"-zl", "--doctor"}, Action::troubleshooting_archive},
        DispatchCase{{"--doctor", "--uninstall"}, Action::agent_doctor},
        DispatchCase{{"--run-deployment-on-demand", "--uninstall"}, Action::deployment_on_demand},
        DispatchCase{{"--uninstall", "--secret-key", "k"}, Action::report_uninstall},
        DispatchCase{{"--secret-key", "k", "--server-public-key", "p"}, Action::store_secret_key},
        DispatchCase{{"--server-public-key", "p", "--validate-server", "u"}, Action::store_server_public_key},
        DispatchCase{{"--validate-server", "http://h"}, Action::validate_server},
        // empty strings do not select the three key and server actions
        DispatchCase{{"--validate-server", ""}, Action::run_agent},
        DispatchCase{{"--secret-key", ""}, Action::run_agent},
        DispatchCase{{"--server-public-key="}, Action::run_agent},
        // modifiers alone change nothing
        DispatchCase{{"--proxy-pac-url", "http://pac", "--verify-certs", "--proxy-discovery-enabled"},
                     Action::run_agent}));

TEST(CommandLine, ReadsValuesAndModifiers) {
  auto cmd = parse_command_line({"--validate-server", "https://h:8443", "--proxy-pac-url=http://p/x.pac",
                                 "--verify-certs", "--proxy-discovery-enabled"});
  EXPECT_EQ(cmd.validate_server, "https://h:8443");
  EXPECT_EQ(cmd.proxy_pac_url, "http://p/x.pac");
  EXPECT_TRUE(cmd.verify_certs);
  EXPECT_TRUE(cmd.proxy_discovery_enabled);
}

TEST(CommandLine, KeyTextStartingWithDashesIsAValue) {
  auto cmd = parse_command_line({"--server-public-key", "-----BEGIN PUBLIC KEY-----\\nAAA\\n-----END PUBLIC KEY-----"});
  ASSERT_TRUE(cmd.server_public_key);
  EXPECT_TRUE(cmd.server_public_key->starts_with("-----BEGIN"));
}

TEST(CommandLine, RejectsBadInput) {
  for (const Args& args : {Args{"--bogus"}, Args{"-x"}, Args{"stray"}, Args{"-j"}, Args{"--remocker", "-v"},
                           Args{"-v=1"}, Args{"--version=1"}}) {
    EXPECT_THROW(parse_command_line(args), UsageError) << args.front();
  }
}

TEST(CommandLine, HelpListsVisibleOptionsOnly) {
  const std::string help = help_text();
  for (const char* visible :
       {"-v, --version", "show agent version", "-id, --agent-id", "get agent id", "-c, --config", "show agent config",
        "-s, --send", "send json", "-g, --geolocation", "print geolocation", "--remocker REMOCKER",
        "Generate a remocker file", "--winupdates", "print windows updates", "-zl, --zip-log",
        "Generate zip file with logs", "--doctor", "Agent compatibility check", "--run-deployment-on-demand",
        "Get and run deployment actions on demand"}) {
    EXPECT_NE(help.find(visible), std::string::npos) << visible;
  }
  for (const char* hidden : {"--json", "-j", "--uninstall", "--secret-key", "--server-public-key",
                             "--validate-server", "--proxy-discovery-enabled", "--proxy-pac-url", "--verify-certs"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
}  // namespace holdra
