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
    fake.emplace(dir.path(), clock);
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
    LinuxUpdate updater(*api, dir.path(), clock, runner, dir / "package");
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

TEST_F(UpdateCheckTest, NetworkErrorsReachTheCaller) {
  connection->script("/api/updates/", {Outcome::error<HttpConnectionError>("refused")});
  LinuxUpdate updater(*api, dir.path(), clock, runner, dir / "package");
  EXPECT_THROW(updater.do_check(), HttpConnectionError);
}

TEST_F(UpdateCheckTest, UpdateWithoutAnOfferFailsQuietly) {
  LinuxUpdate updater(*api, dir.path(), clock, runner, dir / "package");
  EXPECT_FALSE(updater.update());
  EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace holdra
