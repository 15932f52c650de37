#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/update/update.h"
#include "support/temp_dir.h"
#include "update_support.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::Outcome;

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("VERSION", "6.2.0\n");
    fake.emplace(dir.path(), clock, std::vector<std::string>{"https://main.test", "https://alt.test"});
    connection = fake->connection;
    api = fake->api.get();
  }

  testing::TempDir dir;
  ManualClock clock;
  std::optional<testing::ScriptedServer> fake;
  FakeConnection* connection = nullptr;
  HoldraAPI* api = nullptr;
  testing::RecordingRunner runner;
};

TEST_F(UpdateCheckTest, AnswersOfTheUpdateQuery) {
  const json offer = {{"version", "6.2.1"}, {"url", "http://cdn.test/agent_6.2.1.tar.gz"}, {"hash", "ab"}};
  const struct {
    const char* name;
    Outcome outcome;
    bool offered;
    std::optional<std::chrono::seconds> recheck_after;  // from now
  } cases[] = {
      {"offer taken", Outcome::answer(200, {{"count", 1}, {"results", json::array({offer})}}), true, std::nullopt},
      {"nothing offered", Outcome::answer(200, {{"count", 0}, {"results", json::array()}}), false, std::nullopt},
      {"429 below the floor waits an hour",
       Outcome::answer(429, {{"results", json::array()}}, {{"Retry-After", "60"}}), false, 3600s},
      {"429 above the floor is taken", Outcome::answer(429, json::object(), {{"Retry-After", "7200"}}), false, 7200s},
      {"429 without Retry-After waits the floor", Outcome::answer(429, json::object()), false, 3600s},
      {"429 beyond a day waits a day", Outcome::answer(429, json::object(), {{"Retry-After", "9000000000000000"}}),
       false, 86400s},
      {"429 beyond every integer waits a day",
       Outcome::answer(429, json::object(), {{"Retry-After", "99999999999999999999999"}}), false, 86400s},
      {"429 with a date waits the floor",
       Outcome::answer(429, json::object(), {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), false, 3600s},
      {"429 with an offer is an offer",
       Outcome::answer(429, {{"results", json::array({offer})}}, {{"Retry-After", "60"}}), true, std::nullopt},
      {"server refusal", Outcome::answer(500, {{"detail", "boom"}}), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxUpdate updater(*api, dir.path(), clock, runner);
    // A recheck time left by an earlier 429 is cleared by any other answer.
    connection->script("/api/updates/", {Outcome::answer(429, json::object(), {{"Retry-After", "1"}}), c.outcome});
    updater.do_check();
    ASSERT_TRUE(updater.recheck_for_updates_after().has_value());

    EXPECT_EQ(updater.do_check(), c.offered);
    if (c.recheck_after) {
      ASSERT_TRUE(updater.recheck_for_updates_after().has_value());
      EXPECT_EQ(*updater.recheck_for_updates_after(), clock.now() + *c.recheck_after);
    } else {
      EXPECT_FALSE(updater.recheck_for_updates_after().has_value());
    }
    if (c.offered) {
      EXPECT_EQ(updater.offer(), offer);
    }
  }
}

TEST_F(UpdateCheckTest, AsksForItsPlatformAndTheRunningVersion) {
  const struct {
    const char* platform;
  } cases[] = {{"windows"}, {"linux"}, {"darwin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    connection->requests.clear();
    auto updater = make_update(c.platform, *api, dir.path(), clock, runner);
    EXPECT_FALSE(updater->do_check());
    ASSERT_EQ(connection->requests.size(), 1u);
    const HttpFields expected = {{"platform", c.platform}, {"version", "6.2.0"}};
    EXPECT_EQ(connection->requests[0].params, expected);
  }
  EXPECT_THROW(make_update("plan9", *api, dir.path(), clock, runner), UsageError);
}

// The offer names the installer and its hash together: it is taken only from
// an answer that came over verified HTTPS, unless unsafe_deployment allows any
// route. Windows installers are checked by their signature instead.
TEST_F(UpdateCheckTest, OfferIsTakenOnlyOverATrustedRoute) {
  const json offer = {{"version", "6.2.1"}, {"url", "http://cdn.test/agent_6.2.1.tar.gz"}, {"hash", "ab"}};
  const struct {
    const char* name;
    const char* platform;
    bool verify;
    const char* answered_from;  // empty: the https base URL asked
    std::optional<bool> unsafe_deployment;  // none: no configuration to read
    bool offered;
    std::string line;  // logged; empty: no refusal and no warning
  } cases[] = {
      {"verified https", "linux", true, "", false, true, ""},
      {"verified https on macOS", "darwin", true, "", std::nullopt, true, ""},
      {"https without verification", "linux", false, "", false, false,
       "ERROR - Update offer refused: it came from https://main.test/api/updates/ without certificate "
       "verification, not over verified HTTPS; nothing is downloaded"},
      {"redirected to plain http", "darwin", true, "http://main.test/api/updates/?platform=darwin", false, false,
       "ERROR - Update offer refused: it came from http://main.test/api/updates/, not over verified HTTPS"},
      {"unreadable configuration counts as safe deployment off", "linux", false, "", std::nullopt, false,
       "ERROR - Update offer refused"},
      {"unsafe_deployment allows plain http", "linux", true, "http://main.test/api/updates/", true, true,
       "WARNING - Update offer taken from http://main.test/api/updates/, not over verified HTTPS, because "
       "unsafe_deployment is set"},
      {"unsafe_deployment allows https without verification", "darwin", false, "", true, true,
       "WARNING - Update offer taken from https://main.test/api/updates/ without certificate verification"},
      {"windows checks the installer's signature instead", "windows", false, "http://main.test/api/updates/",
       false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "etc/config");
    if (c.unsafe_deployment) {
      dir.write("etc/config", json{{"server_proto", "https"},
                                   {"server_url", "main.test"},
                                   {"server_port", "443"},
                                   {"unsafe_deployment", *c.unsafe_deployment}}
                                  .dump());
    }
    connection->verify = c.verify;
    Outcome answer = Outcome::answer(200, {{"count", 1}, {"results", json::array({offer})}});
    answer.answered_from = c.answered_from;
    connection->script("/api/updates/", {answer});
    testing::LogCapture log("update");
    auto updater = make_update(c.platform, *api, dir.path(), clock, runner);

    EXPECT_EQ(updater->do_check(), c.offered);
    if (c.offered) {
      EXPECT_EQ(updater->offer(), offer);
      EXPECT_TRUE(log.contains("INFO - New version found: v6.2.1"));
    } else {
      EXPECT_EQ(updater->offer(), json(nullptr));
      EXPECT_FALSE(log.contains("New version found"));
      // Nothing to install: update() neither downloads nor runs anything.
      EXPECT_FALSE(updater->update());
      EXPECT_EQ(connection->requests_to("cdn.test").size(), 0u);
      EXPECT_TRUE(runner.calls.empty());
    }
    if (c.line.empty()) {
      EXPECT_FALSE(log.contains("WARNING - ") || log.contains("ERROR - ")) << ::testing::PrintToString(log.lines());
    } else {
      EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    }
  }
}

// The offered version becomes part of the marker's file name.
TEST_F(UpdateCheckTest, OfferWithoutAVersionNumberIsRefused) {
  const struct {
    const char* name;
    json version;
    bool offered;
  } cases[] = {
      {"three numbers", "6.2.1", true},
      {"one number", "7", true},
      {"longest taken", "6.2.10.1.1.1.1.1.1.1.1.1.1.1.1.1", true},
      {"too long", "6.2.10.1.1.1.1.1.1.1.1.1.1.1.1.11", false},
      {"climbs out", "../../etc/cron.d/x", false},
      {"path separator", "6.2.1/x", false},
      {"backslash", "6.2.1\\x", false},
      {"marker separator", "6.2_1", false},
      {"empty", "", false},
      {"leading dot", ".6.2", false},
      {"trailing dot", "6.2.", false},
      {"double dot", "6..2", false},
      {"letters", "6.2.1-beta", false},
      {"blank", "6.2.1 ", false},
      {"nul", std::string("6.2\0.1", 6), false},
      {"number", 621, false},
      {"missing", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json offer = {{"url", "https://main.test/agent.tar.gz"}, {"hash", "ab"}};
    if (!c.version.is_null()) offer["version"] = c.version;
    connection->script("/api/updates/", {Outcome::answer(200, {{"results", json::array({offer})}})});
    testing::LogCapture log("update");
    LinuxUpdate updater(*api, dir.path(), clock, runner);

    EXPECT_EQ(updater.do_check(), c.offered);
    if (!c.offered) {
      EXPECT_TRUE(log.contains("ERROR - Update offer refused: ")) << ::testing::PrintToString(log.lines());
      EXPECT_FALSE(updater.update());
      EXPECT_FALSE(std::filesystem::exists(dir / "var")) << "nothing is written";
    }
  }
}

// An older build (or the same one again) is never taken, whoever offers it:
// nothing is downloaded.
TEST_F(UpdateCheckTest, OnlyANewerVersionIsTaken) {
  const struct {
    const char* running;
    const char* offered;
    std::string line;  // empty: taken
  } cases[] = {
      {"6.2.0", "6.2.1", ""},
      {"6.9.0", "6.10.0", ""},
      {"6.2.0", "0.0.1", "ERROR - Update offer refused: v0.0.1 is not newer than the running v6.2.0"},
      {"6.2.0", "6.2.0", "ERROR - Update offer refused: v6.2.0 is not newer than the running v6.2.0"},
      {"6.2.0", "6.2", "ERROR - Update offer refused: v6.2 is not newer than the running v6.2.0"},
      {"6.2", "6.2.0", ""},  // one more number: a later build, as the inventory compares versions
      {"6.2.0", "99999999999999999999.0",
       "ERROR - Update offer refused: v99999999999999999999.0 cannot be compared with the running version 6.2.0"},
      {"6.10.0", "6.9.9", "ERROR - Update offer refused: v6.9.9 is not newer than the running v6.10.0"},
      {"6.2.0-dev", "6.2.1", "ERROR - Update offer refused: v6.2.1 cannot be compared with the running version 6.2.0-dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " offered " + c.offered);
    dir.write("VERSION", std::string(c.running) + "\n");
    const json offer = {{"version", c.offered}, {"url", "https://cdn.test/agent.tar.gz"}, {"hash", "ab"}};
    connection->script("/api/updates/", {Outcome::answer(200, {{"results", json::array({offer})}})});
    testing::LogCapture log("update");
    LinuxUpdate updater(*api, dir.path(), clock, runner);

    EXPECT_EQ(updater.do_check(), c.line.empty());
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
      EXPECT_FALSE(updater.update());
      EXPECT_EQ(connection->requests_to("cdn.test").size(), 0u);
    }
  }
}

TEST_F(UpdateCheckTest, NetworkErrorsReachTheCaller) {
  connection->script("/api/updates/", {Outcome::error<HttpConnectionError>("refused")});
  LinuxUpdate updater(*api, dir.path(), clock, runner);
  EXPECT_THROW(updater.do_check(), HttpConnectionError);
}

TEST_F(UpdateCheckTest, UpdateWithoutAnOfferFailsQuietly) {
  LinuxUpdate updater(*api, dir.path(), clock, runner);
  EXPECT_FALSE(updater.update());
  EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace holdra
