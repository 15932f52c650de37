#include "core/base/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using testing::TempDir;

const json kConfig = json::parse(R"({
  "server_proto": "https", "server_url": "inv.example.test", "server_port": "8443",
  "proxy_discovery_enabled": true, "proxy_pac_file_url": "http://pac.example.test/p.pac",
  "alternative_urls": ["https://alt1.example.test:443"], "query_interval": 1
})");

const json kInventory = json::parse(R"({
  "urls_full_info": {"1_https://inv.example.test:8443": {"deprecated": false}},
  "alternative_urls": ["https://alt2.example.test:443"],
  "report_counter": 17, "sending_inventory_in_process": true, "query_interval": 4000,
  "encrypt_inventory": true, "inventory_interval": 9000, "metering_enabled": false,
  "log_level": "INFO"
})");

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { write("config", kConfig); }
  void TearDown() override { set_root_level(LogLevel::DEBUG); }

  void write(std::string_view name, const json& doc) {
    std::filesystem::create_directories(dir / "etc");
    dir.write(std::string("etc/") + std::string(name), doc.dump(4));
  }
  json read(std::string_view name) { return json::parse(dir.read(std::string("etc/") + std::string(name))); }
  HoldraConfig load(HoldraConfig::UrlProbe probe = {}) { return HoldraConfig(dir.path(), "2.0.0", std::move(probe)); }

  TempDir dir;
};

TEST_F(ConfigTest, ReadsConfigDefaultsAndTextForm) {
  auto c = load();
  EXPECT_EQ(c.holdra_url(), "https://inv.example.test:8443");
  EXPECT_EQ(c.proxy_pac_file_url(), "http://pac.example.test/p.pac");
  EXPECT_TRUE(c.proxy_discovery_enabled());
  EXPECT_TRUE(c.geolocation_active());
  EXPECT_TRUE(c.verify_certificates());
  EXPECT_EQ(c.timeout_to_restart(), 1440);
  EXPECT_EQ(c.first_deploy_time_min(), 30);
  EXPECT_TRUE(c.proxy_id().is_null());
  EXPECT_FALSE(c.invid());
  // no inventory.conf at all: defaults, the config's URLs, and a counter to re-synchronise
  EXPECT_EQ(c.query_interval(), 3600);
  EXPECT_EQ(c.inventory_value("max_random_time_normal_report"), 3600);
  EXPECT_EQ(c.alternative_urls(), std::vector<std::string>{"https://alt1.example.test:443"});
  EXPECT_TRUE(c.report_counter().is_null());
  EXPECT_EQ(c.to_string(), "Agent path: " + dir.path().string() + "\nPID: " + (dir / "run/agent.pid").string() +
                               "\nDefault Server: https://inv.example.test:8443\nINVID: None");
}

TEST_F(ConfigTest, MissingOrIncompleteConfigFails) {
  std::filesystem::remove(dir / "etc/config");
  EXPECT_THROW(load(), ConfigError);
  json partial = kConfig;
  partial.erase("server_port");
  write("config", partial);
  EXPECT_THROW(load(), ConfigError);
}

TEST_F(ConfigTest, InventoryFileValuesAndLogLevel) {
  write("inventory.conf", kInventory);
  write("invid.conf", json{{"invid", "u-1"}});
  auto c = load();
  EXPECT_EQ(c.invid(), "u-1");
  EXPECT_EQ(c.report_counter(), 17);
  EXPECT_TRUE(c.sending_inventory_in_process());
  EXPECT_EQ(c.query_interval(), 4000);
  EXPECT_EQ(c.inventory_interval(), 9000);
  EXPECT_EQ(c.inventory_value("max_random_time_normal_report"), 4500);
  EXPECT_TRUE(c.encrypt_inventory());
  EXPECT_FALSE(c.metering_enabled());
  EXPECT_EQ(c.alternative_urls(), std::vector<std::string>{"https://alt2.example.test:443"});
  EXPECT_EQ(c.log_level(), "INFO");
}

TEST_F(ConfigTest, TheProcessLogLevelChangesOnlyWhenAsked) {
  write("inventory.conf", kInventory);  // "INFO"
  set_root_level(LogLevel::ERROR);
  auto c = load();
  EXPECT_EQ(root_level(), LogLevel::ERROR);  // building a configuration leaves it alone
  c.set_value_flags(json::parse(R"([{"key": "log_level", "data": {"value": "WARNING"}}])"));
  EXPECT_EQ(root_level(), LogLevel::ERROR);  // so does a new level from the server
  c.set_log_level();
  EXPECT_EQ(root_level(), LogLevel::WARNING);
}

TEST_F(ConfigTest, ListenersAreToldEachChangedSetting) {
  // kInventory: software metering off, resource metering off and updates
  // metering on (defaults), query interval 4000, deployment off.
  struct Case {
    const char* what;
    std::function<void(HoldraConfig&)> change;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {"two switches turned", [](HoldraConfig& c) { c.set_metering(true, true, true); },
       {"metering_enabled", "resource_metering_enabled"}},
      {"switches as they are", [](HoldraConfig& c) { c.set_metering(false, false, true); }, {}},
      {"switches that are not booleans", [](HoldraConfig& c) { c.set_metering("yes", nullptr, 1); }, {}},
      {"a switch and the level as flags",
       [](HoldraConfig& c) {
         c.set_value_flags(json::parse(R"([{"key": "update_metering_enabled", "data": {"value": false}},
                                           {"key": "log_level", "data": {"value": "ERROR"}}])"));
       },
       {"update_metering_enabled", "log_level"}},
      {"an interval", [](HoldraConfig& c) { c.set_intervals(5000, 9000, nullptr, json::object()); },
       {"query_interval"}},
      {"deployment", [](HoldraConfig& c) { c.set_software_deployment(true); }, {"software_deployment_enabled"}},
      {"the report state", [](HoldraConfig& c) { c.set_invid_file("u-2", 18, false); }, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    write("inventory.conf", kInventory);
    auto c = load();
    std::vector<std::string> told;
    const auto subscription = c.subscribe([&told](std::string_view key) { told.emplace_back(key); });
    k.change(c);
    EXPECT_EQ(told, k.told);
  }
}

TEST_F(ConfigTest, AListenerSeesTheNewValueUntilItsSubscriptionEnds) {
  write("inventory.conf", kInventory);
  auto c = load();
  std::vector<bool> seen;
  auto failing = c.subscribe([](std::string_view) { throw HoldraError("listener broke"); });
  {
    // It may read the configuration and apply the level: the setter's lock is released.
    const auto subscription = c.subscribe([&](std::string_view) {
      seen.push_back(c.resource_metering_enabled());
      c.set_log_level();
    });
    EXPECT_NO_THROW(c.set_metering(nullptr, true));  // a failing listener fails neither the setter nor the others
    EXPECT_EQ(seen, std::vector<bool>{true});
    EXPECT_EQ(read("inventory.conf")["resource_metering_enabled"], true);
  }
  failing.reset();
  c.set_metering(nullptr, false);
  EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST_F(ConfigTest, TheInvidSurvivesMistypedCompanionsInItsFile) {
  struct Case {
    const char* name;
    json counter;
    json sending;
  };
  const std::vector<Case> cases = {
      {"null_flag", 3, nullptr},
      {"text_flag", 3, "true"},
      {"number_flag", 3, 1},
      {"text_counter", "3", false},
      {"null_counter", nullptr, true},
  };
  write("inventory.conf", kInventory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("invid.conf", json{{"invid", "0b7f2c1e-8a4d-4f3b-9c2e-5d6a7b8c9d0e"},
                             {"report_counter", c.counter},
                             {"sending_inventory_in_process", c.sending}});
    auto config = load();
    EXPECT_EQ(config.invid(), "0b7f2c1e-8a4d-4f3b-9c2e-5d6a7b8c9d0e");
    EXPECT_EQ(config.report_counter(), 17);  // etc/inventory.conf supersedes both
    EXPECT_TRUE(config.sending_inventory_in_process());
  }
}

TEST_F(ConfigTest, MissingRequiredKeyResetsEveryInventoryValue) {
  json inv = kInventory;
  inv.erase("report_counter");
  write("inventory.conf", inv);
  auto c = load();
  EXPECT_EQ(c.query_interval(), 3600);
  EXPECT_EQ(c.inventory_interval(), 7200);
  EXPECT_FALSE(c.encrypt_inventory());
  EXPECT_TRUE(c.metering_enabled());
  EXPECT_EQ(c.report_counter(), 0);
  EXPECT_FALSE(c.sending_inventory_in_process());
  // the file's URLs survive the reset
  EXPECT_EQ(c.alternative_urls(), std::vector<std::string>{"https://alt2.example.test:443"});
  EXPECT_EQ(c.urls_full_info(), kInventory["urls_full_info"]);
}

TEST_F(ConfigTest, BackupAndNumberedCopyFallbacks) {
  // from .bkp: the counter is kept
  write("inventory.conf.bkp", kInventory);
  EXPECT_EQ(load().report_counter(), 17);
  // only .1: values come from it, but the counter must be re-synchronised
  std::filesystem::remove(dir / "etc/inventory.conf");
  std::filesystem::remove(dir / "etc/inventory.conf.bkp");
  write("inventory.conf.1", kInventory);
  auto c = load();
  EXPECT_EQ(c.query_interval(), 4000);
  EXPECT_TRUE(c.report_counter().is_null());
  EXPECT_FALSE(c.sending_inventory_in_process());
}

TEST_F(ConfigTest, SetIntervalsRaisesToFloorsAndKeepsMaxTimes) {
  write("inventory.conf", kInventory);
  auto c = load();
  c.set_intervals(60, 100, 10, json{{"max_random_time_failed_report", 5}, {"max_random_time_normal_report", nullptr}},
                  10, 10, "text");
  EXPECT_EQ(c.query_interval(), 3600);
  EXPECT_EQ(c.inventory_interval(), 7200);
  EXPECT_EQ(c.metering_interval(), 300);
  EXPECT_EQ(c.software_deployment_query_interval(), 300);
  EXPECT_EQ(c.resource_metering_interval(), 300);
  EXPECT_EQ(c.update_metering_interval(), 14400);  // not an integer: unchanged
  EXPECT_EQ(c.inventory_value("max_random_time_failed_report"), 5);
  EXPECT_EQ(c.inventory_value("max_random_time_normal_report"), 4500);
  auto file = read("inventory.conf");
  EXPECT_EQ(file["query_interval"], 3600);
  EXPECT_EQ(file["max_random_time_failed_report"], 5);
  // written in the agent's key order
  std::vector<std::string> keys;
  for (auto& [k, v] : file.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "urls_full_info");
  EXPECT_EQ(keys.back(), "log_level");
  EXPECT_EQ(keys.size(), 21u);
}

TEST_F(ConfigTest, IntervalsHaveCeilingsAndNeverWrap) {
  struct Case {
    std::string name;
    json sent;
    int stored;  // query_interval afterwards; the spread takes the same value above 0
  };
  const std::vector<Case> cases = {
      {"a day", 86400, 86400},
      {"a week", 604800, 604800},
      {"2^32 (0 as a 32-bit int)", 4294967296LL, 604800},
      {"2^32 - 1 (-1 as a 32-bit int)", 4294967295LL, 604800},
      {"largest signed", std::numeric_limits<long long>::max(), 604800},
      {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), 604800},
      {"negative", -5, 3600},
      {"most negative", std::numeric_limits<long long>::min(), 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("inventory.conf", kInventory);
    auto conf = load();
    conf.set_intervals(c.sent, c.sent, c.sent, json{{"max_random_time_failed_report", c.sent}}, c.sent, c.sent,
                       c.sent);
    EXPECT_EQ(conf.query_interval(), c.stored);
    EXPECT_EQ(read("inventory.conf")["query_interval"], c.stored);
    EXPECT_EQ(conf.inventory_interval(), std::max(c.stored, 7200));
    EXPECT_EQ(conf.update_metering_interval(), std::max(c.stored, 14400));
    EXPECT_EQ(conf.inventory_value("max_random_time_failed_report"), c.stored == 3600 ? 0 : c.stored);
  }
  // Values not integers leave their setting as it is.
  write("inventory.conf", kInventory);
  auto conf = load();
  conf.set_intervals(1e300, "86400", nullptr, json{{"max_random_time_failed_report", 1e300}});
  EXPECT_EQ(conf.query_interval(), 4000);
  EXPECT_EQ(conf.inventory_interval(), 9000);
}

TEST_F(ConfigTest, StoredIntervalsAreReadWithinTheirBounds) {
  write("inventory.conf", json::parse(R"({"alternative_urls": [], "report_counter": 1, "query_interval": 4294967296,
                                          "inventory_interval": 18446744073709551615, "metering_interval": -1,
                                          "software_deployment_query_interval": 0})"));
  auto conf = load();
  EXPECT_EQ(conf.query_interval(), 604800);
  EXPECT_EQ(conf.inventory_interval(), 604800);
  EXPECT_EQ(conf.metering_interval(), 300);
  EXPECT_EQ(conf.software_deployment_query_interval(), 300);
  EXPECT_EQ(conf.inventory_value("max_random_time_normal_report"), 302400);
}

TEST_F(ConfigTest, SetValueFlags) {
  write("inventory.conf", kInventory);
  auto c = load();
  c.set_value_flags(json::parse(R"([
    {"key": "ad_limit_request", "data": {"value": null, "accept_nonetype": true}},
    {"key": "encrypt_inventory", "data": {"value": null}},
    {"key": "ad_request_enabled", "data": {"value": true}},
    {"key": "metering_enabled", "data": {"value": "yes"}},
    {"key": "no_such_attribute", "data": {"value": 1}},
    {"key": 5, "data": {"value": 1}},
    {"key": "query_interval"}
  ])"));
  EXPECT_TRUE(c.inventory_value("ad_limit_request").is_null());
  EXPECT_TRUE(c.encrypt_inventory());
  EXPECT_TRUE(c.inventory_value("ad_request_enabled").get<bool>());
  EXPECT_FALSE(c.metering_enabled());
  auto file = read("inventory.conf");
  EXPECT_TRUE(file["ad_limit_request"].is_null());
  EXPECT_FALSE(file.contains("no_such_attribute"));
}

TEST_F(ConfigTest, SetInvidFileCloneAndResync) {
  write("inventory.conf", kInventory);
  write("invid.conf", json{{"invid", "old"}});
  auto c = load();
  // resynchronisation in progress: keeps the stored invid, takes the counter
  c.set_invid_file("new", 40, true);
  EXPECT_EQ(c.invid(), "old");
  EXPECT_EQ(c.report_counter(), 40);
  EXPECT_TRUE(read("inventory.conf")["sending_inventory_in_process"].get<bool>());
  // upload answer: a different invid is a clone, adopted and written
  c.set_invid_file("new", 41, false);
  EXPECT_EQ(c.invid(), "new");
  EXPECT_EQ(read("invid.conf")["invid"], "new");
  EXPECT_EQ(read("inventory.conf")["report_counter"], 41);
  // not an integer counter: only the flag changes
  c.set_invid_file("other", "x", true);
  EXPECT_EQ(c.invid(), "new");
  EXPECT_EQ(c.report_counter(), 41);
  EXPECT_TRUE(c.sending_inventory_in_process());
}

TEST_F(ConfigTest, SetInvidFileCreatesFirstInvid) {
  auto c = load();
  c.set_invid_file("first", 0, false);
  EXPECT_EQ(c.invid(), "first");
  EXPECT_EQ(get_agent_id(dir.path()), "first");
}

struct MainUrlCase {
  const char* name;
  std::string main_url;
  bool probe_answer;
  std::string expected_probe;  // "" when no probe is expected
  std::string expected_url;
  bool rewritten;
};

class MainUrl : public ConfigTest, public ::testing::WithParamInterface<MainUrlCase> {};

TEST_P(MainUrl, ProbesAndRewritesConfigOnlyWhenReachable) {
  const auto& p = GetParam();
  auto before = dir.read("etc/config");
  std::vector<std::string> probed;
  auto c = load([&](const std::string& url, bool verify) {
    probed.push_back(url);
    EXPECT_TRUE(verify);
    return p.probe_answer;
  });
  c.set_main_url(p.main_url, nullptr);
  EXPECT_EQ(probed, p.expected_probe.empty() ? std::vector<std::string>{} : std::vector{p.expected_probe});
  EXPECT_EQ(c.holdra_url(), p.expected_url);
  if (p.rewritten) {
    auto file = read("config");
    std::vector<std::string> keys;
    for (auto& [k, v] : file.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"server_proto", "server_url", "server_port", "proxy_id",
                                              "proxy_discovery_enabled", "proxy_pac_url", "geolocation",
                                              "timeout_to_restart", "verify_certificates", "unsafe_deployment",
                                              "first_deploy_time_min", "on_premise_agent"}));
    EXPECT_EQ(format_holdra_url(file["server_proto"].get<std::string>(), file["server_url"].get<std::string>(),
                                file["server_port"].get<std::string>()),
              p.expected_url);
    EXPECT_EQ(file["proxy_pac_url"], "http://pac.example.test/p.pac");
    EXPECT_EQ(HoldraConfig(dir.path(), "2.0.0").holdra_url(), p.expected_url);
  } else {
    EXPECT_EQ(dir.read("etc/config"), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainUrl,
    ::testing::Values(
        MainUrlCase{"same", "https://inv.example.test:8443", true, "", "https://inv.example.test:8443", false},
        MainUrlCase{"empty", "", true, "", "https://inv.example.test:8443", false},
        MainUrlCase{"https_default_port", "https://new.example.test", true, "https://new.example.test:443",
                    "https://new.example.test:443", true},
        MainUrlCase{"http_default_port", "http://new.example.test/", true, "http://new.example.test:80",
                    "http://new.example.test:80", true},
        MainUrlCase{"unreachable", "https://new.example.test:9443", false, "https://new.example.test:9443",
                    "https://inv.example.test:8443", false},
        MainUrlCase{"ipv6_literal", "https://[2001:db8::1]:8443", true, "https://[2001:db8::1]:8443",
                    "https://[2001:db8::1]:8443", true},
        MainUrlCase{"ipv6_default_port", "https://[2001:db8::1]", true, "https://[2001:db8::1]:443",
                    "https://[2001:db8::1]:443", true},
        MainUrlCase{"not_a_url", "inv.example.test", true, "", "https://inv.example.test:8443", false},
        MainUrlCase{"bad_port", "https://h:80x", true, "", "https://inv.example.test:8443", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, ProxyIdChangeAloneIsProbedAndKeptInMemoryWhenUnreachable) {
  auto c = load([](const std::string&, bool) { return false; });
  c.set_main_url("https://inv.example.test:8443", 3);
  EXPECT_EQ(c.proxy_id(), 3);
  EXPECT_FALSE(read("config").contains("proxy_id"));
}

TEST_F(ConfigTest, TimingsRoundTripAndDamagedTimings) {
  auto c = load();
  auto t = std::chrono::system_clock::time_point{std::chrono::seconds{1688472000}};  // 2023-07-04 12:00:00 UTC
  c.set_next_report(t);
  c.set_last_report(t - std::chrono::hours(2));
  auto file = read("timings.conf");
  EXPECT_EQ(file["next_report"], "20230704-120000");
  EXPECT_EQ(file["last_report"], "20230704-100000");
  EXPECT_EQ(file["version"], "2.0.0");
  EXPECT_EQ(load().next_report(), t);

  write("timings.conf", json{{"next_report", "garbage"}});
  std::filesystem::remove(dir / "etc/timings.conf.bkp");
  for (int i = 1; i <= 10; ++i) std::filesystem::remove(dir / ("etc/timings.conf." + std::to_string(i)));
  auto damaged = load();
  EXPECT_FALSE(damaged.next_report());
  EXPECT_FALSE(damaged.timings_version());
}

TEST_F(ConfigTest, ReinstallFlag) {
  auto c = load();
  EXPECT_FALSE(c.agent_was_reinstalled());
  dir.write("etc/reinstall", "");
  EXPECT_TRUE(c.verify_reinstall_flag());
  EXPECT_FALSE(c.agent_was_reinstalled());  // no invid yet
  c.set_invid_file("u", 1, false);
  EXPECT_TRUE(c.agent_was_reinstalled());
  c.remove_reinstall_flag();
  EXPECT_FALSE(c.verify_reinstall_flag());
}

}  // namespace
}  // namespace holdra
