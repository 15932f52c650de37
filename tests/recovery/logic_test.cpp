#include "recovery/recovery_logic.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "recovery/recovery_errors.h"

namespace holdra::recovery {
namespace {

using json = nlohmann::ordered_json;

TEST(RecoveryPaths, AppDirIsTheModulePathUpToTheLastSeparator) {
  struct Case {
    const char* module;
    const char* dir;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Agent\\lifeline.exe", "C:\\Program Files\\Agent"},
      {"C:/Agent/lifeline.exe", "C:/Agent"},
      {"C:\\Agent/bin\\lifeline.exe", "C:\\Agent/bin"},
      {"lifeline.exe", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app_dir_of(c.module), c.dir) << c.module;
}

TEST(RecoveryPaths, EveryFileLivesUnderTheApplicationDirectory) {
  auto p = recovery_paths("C:\\A");
  EXPECT_EQ(p.var_dir, "C:\\A\\var");
  EXPECT_EQ(p.log_file, "C:\\A\\var\\agent_recovery.log");
  EXPECT_EQ(p.config_file, "C:\\A\\etc\\config");
  EXPECT_EQ(p.inventory_file, "C:\\A\\etc\\inventory.conf");
  EXPECT_EQ(p.version_file, "C:\\A\\VERSION");
  EXPECT_EQ(p.installer_file, "C:\\A\\var\\agent_recovery.msi");
  EXPECT_EQ(p.installer_log, "C:\\A\\var\\update-agent-emergency.log");
  EXPECT_EQ(p.answer_file, "C:\\A\\var\\last_agent.json");
}

TEST(MainServerUrl, JoinsTheThreeTextsOrRefusesOtherTypes) {
  struct Case {
    const char* config;
    const char* url;  // nullptr: refused
    bool secure;
  };
  const Case cases[] = {
      {R"({"server_proto": "https", "server_url": "inv.example", "server_port": "443"})", "https://inv.example:443", true},
      {R"({"server_proto": "http", "server_url": "10.0.0.1", "server_port": "8080", "x": 1})", "http://10.0.0.1:8080", false},
      {R"({"server_proto": "HTTPS", "server_url": "h", "server_port": "1"})", "HTTPS://h:1", false},
      {R"({"server_proto": "https", "server_url": "h/", "server_port": ""})", "https://h/:", true},
      {R"({"server_url": "h", "server_port": "443"})", nullptr, false},
      {R"({"server_proto": "https", "server_port": "443"})", nullptr, false},
      {R"({"server_proto": "https", "server_url": "h"})", nullptr, false},
      {R"({"server_proto": "https", "server_url": "h", "server_port": 443})", nullptr, false},
      {R"({"server_proto": null, "server_url": "h", "server_port": "443"})", nullptr, false},
      {R"({"server_proto": "https", "server_url": ["h"], "server_port": "443"})", nullptr, false},
      {R"(["https", "h", "443"])", nullptr, false},
  };
  for (const auto& c : cases) {
    auto config = json::parse(c.config);
    if (c.url) {
      EXPECT_EQ(main_server_url(config), c.url) << c.config;
      EXPECT_EQ(main_url_is_secure(config), c.secure) << c.config;
    } else {
      EXPECT_THROW(main_server_url(config), RecoveryError) << c.config;
    }
  }
}

TEST(AlternativeUrls, AreAListOfTextsOrTheRunStops) {
  struct Case {
    const char* conf;
    std::vector<std::string> urls;
    bool refused;
  };
  const Case cases[] = {
      {R"({"alternative_urls": ["https://a:443", "http://b"], "report_counter": 3})", {"https://a:443", "http://b"}, false},
      {R"({"alternative_urls": []})", {}, false},
      {R"({"report_counter": 3})", {}, false},
      {R"({"alternative_urls": "https://a"})", {}, true},
      {R"({"alternative_urls": null})", {}, true},
      {R"({"alternative_urls": ["https://a", 5]})", {}, true},
      {R"({"alternative_urls": {"0": "https://a"}})", {}, true},
      {R"(["https://a"])", {}, false},
      {R"(null)", {}, false},
  };
  for (const auto& c : cases) {
    auto conf = json::parse(c.conf);
    if (c.refused) {
      EXPECT_THROW(alternative_urls(conf), RecoveryError) << c.conf;
    } else {
      EXPECT_EQ(alternative_urls(conf), c.urls) << c.conf;
    }
  }
}

TEST(UrlIsSecure, LooksAtTheFifthCharacterOfALongerUrl) {
  struct Case {
    const char* url;
    bool secure;
  };
  const Case cases[] = {
      {"https://a", true}, {"http://a", false}, {"https", false}, {"https:", true},
      {"HTTPS://a", false}, {"ftps://a", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_is_secure(c.url), c.secure) << c.url;
}

TEST(UpdateRequestUrl, CarriesPlatformUrgencyAndTheVersionUnencoded) {
  EXPECT_EQ(update_request_url("https://h:443", false, "2.1.0"),
            "https://h:443/api/updates/?platform=windows&urgent=false&version=2.1.0");
  EXPECT_EQ(update_request_url("http://alt/base", true, "2.1 beta&x"),
            "http://alt/base/api/updates/?platform=windows&urgent=true&version=2.1 beta&x");
}

TEST(FirstUpdateOffer, TakesUrlAndHashOfTheFirstRecord) {
  struct Case {
    const char* answer;
    bool offered;
    const char* url;
    std::optional<std::string> hash;
  };
  const Case cases[] = {
      {R"({"count": 2, "results": [{"version": "9", "url": "u1", "hash": "h1"}, {"url": "u2", "hash": "h2"}]})", true,
       "u1", "h1"},
      {R"({"count": 0, "results": []})", false, "", std::nullopt},
      {R"({"detail": "Not found."})", false, "", std::nullopt},
      {R"({"results": "none"})", false, "", std::nullopt},
      {R"([1, 2])", false, "", std::nullopt},
      // What is missing or of another kind is left out; the run decides what it needs.
      {R"({"results": [{"url": "u1"}]})", true, "u1", std::nullopt},
      {R"({"results": [{"url": "u1", "hash": null}]})", true, "u1", std::nullopt},
      {R"({"results": [{"hash": "h1"}]})", true, "", "h1"},
      {R"({"results": [{"url": null, "hash": "h1"}]})", true, "", "h1"},
      {R"({"results": [{"url": "u1", "hash": 5}]})", true, "u1", std::nullopt},
      {R"({"results": ["u1"]})", true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto offer = first_update_offer(json::parse(c.answer));
    ASSERT_EQ(offer.has_value(), c.offered);
    if (!offer) continue;
    EXPECT_EQ(offer->url, c.url);
    EXPECT_EQ(offer->hash, c.hash);
    if (c.hash) {
      EXPECT_EQ(require_hash(*offer), *c.hash);
    } else {
      EXPECT_THROW(require_hash(*offer), RecoveryError);
    }
  }
}

TEST(FirstLine, DropsTheLineEnd) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"2.3.4\n", "2.3.4"}, {"2.3.4\r\nmore\n", "2.3.4"}, {"2.3.4", "2.3.4"}, {"", ""}, {"\n2.3.4", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line(c.text), c.line) << c.text;
}

TEST(InstallerCommand, NamesMsiexecByItsFullPathAndQuotesThePaths) {
  auto p = recovery_paths("C:\\A");
  EXPECT_EQ(installer_command(msiexec_path("C:\\Windows\\system32"), p.installer_file, p.installer_log),
            R"("C:\Windows\system32\msiexec.exe" /i "C:\A\var\agent_recovery.msi" /qn /L*v )"
            R"("C:\A\var\update-agent-emergency.log")");
  const struct {
    const char* system_dir;
    const char* path;
  } cases[] = {
      {"C:\\Windows\\system32", "C:\\Windows\\system32\\msiexec.exe"},
      {"C:\\Windows\\system32\\", "C:\\Windows\\system32\\msiexec.exe"},
      {"D:\\", "D:\\msiexec.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(msiexec_path(c.system_dir), c.path) << c.system_dir;
}

TEST(InstallerSucceeded, AcceptsTheRestartCodes) {
  struct Case {
    int code;
    bool ok;
  };
  const Case cases[] = {{0, true}, {3010, true}, {1641, true}, {1603, false}, {1619, false}, {-1, false}, {1, false}};
  for (const auto& c : cases) EXPECT_EQ(installer_succeeded(c.code), c.ok) << c.code;
}

TEST(TimeBudget, ExpiresAtTheLimit) {
  TimeBudget budget(1000, DOWNLOAD_TIME_LIMIT_MS);
  EXPECT_FALSE(budget.expired(1000));
  EXPECT_EQ(budget.remaining(1000), DOWNLOAD_TIME_LIMIT_MS);
  EXPECT_FALSE(budget.expired(1000 + DOWNLOAD_TIME_LIMIT_MS - 1));
  EXPECT_EQ(budget.remaining(1000 + DOWNLOAD_TIME_LIMIT_MS - 1), 1u);
  EXPECT_TRUE(budget.expired(1000 + DOWNLOAD_TIME_LIMIT_MS));
  EXPECT_EQ(budget.remaining(5000 + DOWNLOAD_TIME_LIMIT_MS), 0u);
  EXPECT_EQ(DOWNLOAD_TIME_LIMIT_MS, 30u * 60 * 1000);
  EXPECT_EQ(INSTALLER_TIME_LIMIT_MS, 60u * 60 * 1000);
}

}  // namespace
}  // namespace holdra::recovery
