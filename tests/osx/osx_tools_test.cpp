// The pipeline runner of the macOS collectors, the variables it passes to the
// tools, the per-document memo of the system profiler and the --remocker run.
#include "osx/osx_tools.h"

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/recorder/remocker.h"
#include "osx/osx_agent.h"
#include "osx/osx_inventory.h"
#include "raw_machine.h"
#include "support/replay_case.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

// Answers every call with a canned outcome and keeps what it was asked.
class Calls : public SystemCalls {
 public:
  std::string platform() const override { return "darwin"; }
  json call(std::string_view operation, const json& args, const json& kwargs) override {
    asked.push_back(json{{"operation", operation}, {"args", args}, {"kwargs", kwargs}});
    if (operation == "command.run" && args[0][0] == "missing") throw HoldraError("Cannot start missing");
    if (operation == "command.run") return json{{"exit_code", 0}, {"stdout", "listing\n"}, {"stderr", ""}};
    return answer;
  }
  std::vector<json> asked;
  json answer = json{{"exit_code", 0}, {"stdout", "out\n"}, {"stderr", ""}};
};

TEST(ExecuteCommand, TheLastOutputWithoutOneLineBreakOrNull) {
  struct Case {
    json answer;
    json expected;
  };
  const std::vector<Case> cases = {
      {{{"exit_code", 0}, {"stdout", "a\n\n"}, {"stderr", ""}}, "a\n"},
      {{{"exit_code", 0}, {"stdout", ""}, {"stderr", ""}}, ""},
      {{{"exit_code", 1}, {"stdout", "a\n"}, {"stderr", ""}}, nullptr},
      {{{"exit_code", -1}, {"stdout", ""}, {"stderr", ""}}, nullptr},
      {nullptr, nullptr},  // a call the recording lacks
  };
  for (const auto& c : cases) {
    Calls sys;
    sys.answer = c.answer;
    ToolEnvironment environment;
    EXPECT_EQ(OsxTools(sys, environment).execute_command({{"tool"}, {"filter"}}), c.expected) << c.answer.dump();
  }
}

TEST(ToolEnvironment, SetVariablesReachEveryLaterToolOfTheSameEnvironment) {
  Calls sys;
  ToolEnvironment environment;
  const OsxTools tools(sys, environment);
  tools.execute_command({{"sw_vers"}});
  environment.set("SYSTEM_VERSION_COMPAT", "0");
  OsxTools(sys, environment).execute_command({{"sw_vers"}});
  ASSERT_EQ(sys.asked.size(), 2u);
  EXPECT_EQ(sys.asked[0]["kwargs"], json::object());
  EXPECT_EQ(sys.asked[1]["kwargs"], (json{{"environment", {{"SYSTEM_VERSION_COMPAT", "0"}}}}));
  ToolEnvironment other;
  OsxTools(sys, other).execute_command({{"sw_vers"}});
  EXPECT_EQ(sys.asked[2]["kwargs"], json::object());
}

TEST(OsxToolMemo, AProfilerDataTypeRunsOnceAndFeedsEveryPipeline) {
  Calls sys;
  OsxToolMemo memo(sys);
  ToolEnvironment environment;
  const OsxTools tools(memo, environment);
  tools.execute_command({{"system_profiler", "SPHardwareDataType"}, {"grep", "Model"}, {"awk", "{print $3}"}});
  tools.execute_command({{"system_profiler", "SPHardwareDataType"}, {"grep", "Boot ROM"}});
  tools.execute_command({{"ifconfig", "en0"}, {"grep", "ether"}});
  EXPECT_EQ(tools.execute_command({{"system_profiler", "SPHardwareDataType"}}), "listing");
  std::vector<std::string> seen;
  for (const auto& asked : sys.asked) seen.push_back(asked["operation"].get<std::string>() + " " + asked["args"].dump() +
                                                     " " + asked["kwargs"].dump());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(command.run [["system_profiler","SPHardwareDataType"]] {})",
                      R"(command.pipeline [[["grep","Model"],["awk","{print $3}"]]] {"input":"listing\n"})",
                      R"(command.pipeline [[["grep","Boot ROM"]]] {"input":"listing\n"})",
                      R"(command.pipeline [[["ifconfig","en0"],["grep","ether"]]] {})",
                  }));
}

TEST(OsxToolMemo, AListingThatCannotStartFailsEveryPipelineOnce) {
  Calls sys;
  EXPECT_TRUE(is_document_wide_tool({"system_profiler", "-xml", "SPAudioDataType"}));
  EXPECT_TRUE(is_document_wide_tool({"ioreg", "-l"}));
  EXPECT_FALSE(is_document_wide_tool({"ioreg", "-c", "AppleSmartBattery", "-r"}));
  EXPECT_FALSE(is_document_wide_tool({"missing"}));
  struct Memo : ToolMemo {
    explicit Memo(SystemCalls& inner) : ToolMemo(inner, [](const auto& argv) { return argv[0] == "missing"; }) {}
  } memo(sys);
  ToolEnvironment environment;
  const OsxTools tools(memo, environment);
  EXPECT_EQ(tools.execute_command({{"missing"}, {"grep", "a"}}), nullptr);
  EXPECT_EQ(tools.execute_command({{"missing"}, {"grep", "b"}}), nullptr);
  EXPECT_EQ(sys.asked.size(), 1u);
}

TEST(RecordOsxInventory, TheRemockerRunWritesTheRecordingAndTheDocumentThatReplays) {
  testing::RawMachine machine(testing::case_folder("darwin", "mac_apple_silicon") / "raw");
  testing::TempDir home;
  home.write("VERSION", "1.2.3\n");
  const std::string pattern = (home / "rec").string();
  ManualClock clock;
  InventorySettings settings;
  settings.app_path = home.path();
  settings.version = "1.2.3";
  settings.clock = &clock;
  settings.sources = StatusSources{[] { return json("203.0.113.7"); },
                                   [] { return std::pair<std::string, std::string>("+0100", "Europe/Madrid"); }};
  const json recorded = record_osx_inventory(machine, pattern, pattern + ".out", settings);
  EXPECT_EQ(osx_mock_file(pattern), home / "rec_osx.mock");
  ASSERT_TRUE(home.exists("rec_osx.mock"));
  EXPECT_EQ(json::parse(home.read("rec.out")), recorded);
  // Each pipeline is one recorded call; the profiler's hardware listing ran once below the recorder.
  const json record = json::parse(home.read("rec_osx.mock"));
  EXPECT_EQ(record["platform"], "darwin");
  std::size_t pipelines = 0;
  for (const auto& call : record["calls"]) pipelines += call["call"] == "darwin.command.pipeline";
  EXPECT_GT(pipelines, 40u);
  EXPECT_EQ(recorded["status"]["public_ip"], "203.0.113.7");

  RemockerCfg cfg;
  cfg.set_replay_from(home / "rec_osx.mock");
  testing::UnreachableSystemCalls none;
  RecordedSystemCalls replayed(none, cfg);
  settings.stand_alone = true;
  // Answered from the recording: these are never asked.
  StatusSources never_asked{[]() -> json { throw ReplayError("the public address was not recorded"); },
                            []() -> std::pair<std::string, std::string> { throw ReplayError("no time zone"); }};
  settings.sources = recorded_status_sources(std::move(never_asked), cfg);
  const json again = OSXInventory(replayed, settings, false).generate().document();
  EXPECT_TRUE(testing::json_matches(again, recorded));
}

}  // namespace
}  // namespace holdra

namespace holdra {
namespace {

TEST(OsxIdentitySource, TheMakerAndTheModelIdentifier) {
  testing::ReplayCase replay(testing::case_folder("darwin", "mac_apple_silicon"));
  OsxIdentitySource identity(replay.calls());
  EXPECT_EQ(identity.manufacturer(), "Apple");
  EXPECT_EQ(identity.model(), "Macmini9,1");
  EXPECT_EQ(identity.serial(), "");
  const MeteringSamplers samplers = osx_metering_samplers(OsxTools(replay.calls()));
  EXPECT_TRUE(samplers.software);
  EXPECT_FALSE(samplers.resources);
  EXPECT_FALSE(samplers.updates);
}

}  // namespace
}  // namespace holdra
