#include <gtest/gtest.h>

#include "cli/agent_main.h"
#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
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
  }
  std::vector<std::string> calls;
  std::chrono::milliseconds runs_for{0};
  bool fail = false;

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
