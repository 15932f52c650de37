#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/agent_main.h"
#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;

class FakeSteps : public RunAgentSteps {
 public:
  explicit FakeSteps(ManualClock& clock) : clock_(clock) {}
  void check_previous_update() override { calls.push_back("check"); }
  void delete_old_installers() override { calls.push_back("delete"); }
  void run_agent() override {
    calls.push_back("run");
    clock_.advance(runs_for);
    if (fail) throw HoldraError("Failed to read config file. Can't go on without it");
    if (fail_oddly) throw 7;  // not a std::exception
  }
  std::vector<std::string> calls;
  std::chrono::milliseconds runs_for{0};
  bool fail = false;
  bool fail_oddly = false;

 private:
  ManualClock& clock_;
};

TEST(RunAgentPath, RunsStepsInOrderWithoutPauseOnSuccess) {
  ManualClock clock;
  FakeSteps steps(clock);
  Logger log("test");
  run_agent_path(steps, clock, log);
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"check", "delete", "run"}));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(RunAgentPath, EarlyFailurePausesTwoMinutes) {
  ManualClock clock;
  FakeSteps steps(clock);
  steps.fail = true;
  steps.runs_for = 119s;
  Logger log("test");
  EXPECT_NO_THROW(run_agent_path(steps, clock, log));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{120s}));
}

TEST(RunAgentPath, AnythingThrownIsAStartupError) {
  ManualClock clock;
  FakeSteps steps(clock);
  steps.fail_oddly = true;
  testing::LogCapture logs;
  EXPECT_NO_THROW(run_agent_path(steps, clock, *get_logger("holdra-agent")));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{120s}));
  EXPECT_NE(logs.text().find("CRITICAL - Error starting agent\nunknown error"), std::string::npos) << logs.text();
}

TEST(RunAgentPath, LateFailureDoesNotPause) {
  ManualClock clock;
  FakeSteps steps(clock);
  steps.fail = true;
  steps.runs_for = 121s;
  Logger log("test");
  run_agent_path(steps, clock, log);
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace holdra

namespace holdra {
namespace {

using namespace std::chrono_literals;

TEST(ServiceRun, MissingConfigIsAStartupErrorWithTwoMinutePause) {
  holdra::testing::TempDir dir;
  ManualClock clock;
  Logger log("test");
  bool launched = false;
  ServiceRunAgentSteps steps({dir.path(), "1.0"}, clock, log, [&](HoldraConfig&) { launched = true; });
  run_agent_path(steps, clock, log);
  EXPECT_FALSE(launched);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{120s}));
}

// A launcher failure is reported to the server (the report's client is made
// from the configuration), whatever was thrown; a report that fails is logged
// and the five-minute pause still follows.
TEST(ServiceRun, LauncherFailureIsReportedThenPaused) {
  holdra::testing::TempDir dir;
  dir.write("etc/config", R"({"server_proto": "http", "server_url": "127.0.0.1", "server_port": "9"})");
  struct Case {
    const char* name;
    std::function<void()> failure;
    bool report_fails;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"holdra_error", [] { throw HoldraError("trust store broke"); }, false,
       "trust store broke: holdra::HoldraError: trust store broke"},
      {"not_a_std_exception", [] { throw 42; }, false, "unknown error: unknown error"},
      {"report_fails", [] { throw HoldraError("launcher broke"); }, true,
       "launcher broke: holdra::HoldraError: launcher broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    ManualClock clock;
    std::vector<std::pair<std::string, std::string>> reports;  // (server URL, message)
    ServiceRunAgentSteps steps(
        {dir.path(), "1.0"}, clock, *get_logger("holdra-agent"), [&](HoldraConfig&) { c.failure(); },
        [&](const HoldraConfig& config, const std::string& message) {
          reports.emplace_back(config.holdra_url(), message);
          if (c.report_fails) throw HoldraError("server unreachable");
        });
    run_agent_path(steps, clock, *get_logger("holdra-agent"));
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{"http://127.0.0.1:9", c.message}}));
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{300s}));
    EXPECT_NE(logs.text().find("ERROR - Failed to run the agent."), std::string::npos);
    EXPECT_EQ(logs.text().find("Could not report the failure to the server") != std::string::npos, c.report_fails);
    EXPECT_EQ(logs.text().find("Error starting agent"), std::string::npos);
  }
}

TEST(ServiceRun, LauncherFailurePausesFiveMinutesOnly) {
  holdra::testing::TempDir dir;
  dir.write("etc/config", R"({"server_proto": "http", "server_url": "127.0.0.1", "server_port": "9"})");
  ManualClock clock;
  Logger log("test");
  int launched = 0;
  ServiceRunAgentSteps steps({dir.path(), "1.0"}, clock, log, [&](HoldraConfig& config) {
    ++launched;
    EXPECT_EQ(config.holdra_url(), "http://127.0.0.1:9");
    throw HoldraError("launcher broke");
  });
  run_agent_path(steps, clock, log);
  EXPECT_EQ(launched, 1);
  // handled inside: the 300-second pause, and no further start-up pause since it ran for 5 minutes
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{300s}));
}

TEST(ServiceRun, TheLogLevelIsAppliedAtStartAndFollowsTheServer) {
  holdra::testing::TempDir dir;
  dir.write("etc/config", R"({"server_proto": "http", "server_url": "127.0.0.1", "server_port": "9"})");
  dir.write("etc/inventory.conf", R"({"alternative_urls": [], "report_counter": 1, "query_interval": 3600, )"
                                  R"("inventory_interval": 7200, "log_level": "INFO"})");
  ManualClock clock;
  Logger log("test");
  set_root_level(LogLevel::DEBUG);
  std::vector<LogLevel> levels;
  ServiceRunAgentSteps steps({dir.path(), "1.0"}, clock, log, [&](HoldraConfig& config) {
    levels.push_back(root_level());
    config.set_value_flags(json::parse(R"([{"key": "log_level", "data": {"value": "ERROR"}}])"));
    levels.push_back(root_level());
  });
  run_agent_path(steps, clock, log);
  set_root_level(LogLevel::DEBUG);
  EXPECT_EQ(levels, (std::vector<LogLevel>{LogLevel::INFO, LogLevel::ERROR}));
}

}  // namespace
}  // namespace holdra
