// A small collector written the way real ones are (pure parsing of text, a few
// lines that ask SystemCalls), recorded on this host and replayed from the
// recording, and the fixture layout every collector test uses.

#include <charconv>
#include <optional>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/recorder/remocker.h"
#include "core/base/system_calls.h"
#include "core/recorder/recorded_system_calls.h"
#include "support/log_capture.h"
#include "support/replay_case.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using ::testing::HasSubstr;

std::optional<std::int64_t> to_int(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Calls `each(key, value)` for every "key: value" line.
template <class F>
void for_each_field(std::string_view text, F each) {
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) each(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
}

json parse_meminfo(std::string_view text) {
  json out = {{"total_kb", nullptr}, {"available_kb", nullptr}};
  for_each_field(text, [&](std::string_view key, std::string_view value) {
    if (value.ends_with(" kB")) value.remove_suffix(3);
    if (key == "MemTotal") out["total_kb"] = to_int(value) ? json(*to_int(value)) : json(nullptr);
    if (key == "MemAvailable") out["available_kb"] = to_int(value) ? json(*to_int(value)) : json(nullptr);
  });
  return out;
}

json parse_cpuinfo(std::string_view text) {
  json out = {{"processors", 0}, {"model_name", nullptr}};
  for_each_field(text, [&](std::string_view key, std::string_view value) {
    if (key == "processor") out["processors"] = out["processors"].get<int>() + 1;
    if (key == "model name" && out["model_name"].is_null()) out["model_name"] = std::string(value);
  });
  return out;
}

json collect_proc_summary(LinuxCalls calls) {
  auto read = [&](const char* path) -> json {
    try {
      return calls.read_file(path);
    } catch (const FileError&) {
      return nullptr;  // what a value guard makes of it
    }
  };
  const json meminfo = read("/proc/meminfo");
  const json cpuinfo = read("/proc/cpuinfo");
  return {{"memory", meminfo.is_string() ? parse_meminfo(meminfo.get<std::string>()) : json(nullptr)},
          {"cpu", cpuinfo.is_string() ? parse_cpuinfo(cpuinfo.get<std::string>()) : json(nullptr)},
          {"has_swaps", calls.exists("/proc/swaps")}};
}

TEST(DemoCollector, RecordedOnThisHostAndReplayedFromTheFileAlone) {
  HostSystemCalls host;
  if (!LinuxCalls(host).is_file("/proc/meminfo").get<bool>()) GTEST_SKIP() << "no /proc here";
  testing::LogCapture logs;
  testing::TempDir dir;
  const auto folder = dir / "linux" / "proc_summary";
  std::filesystem::create_directories(folder);

  RemockerCfg cfg;
  cfg.set_record_to(folder / "calls.json");
  RecordedSystemCalls recorder(host, cfg);
  const json collected = collect_proc_summary(recorder);
  cfg.flush_record();
  dir.write("linux/proc_summary/expected.json", collected.dump(2));

  EXPECT_GT(collected["memory"]["total_kb"].get<std::int64_t>(), 0);
  EXPECT_GT(collected["cpu"]["processors"].get<int>(), 0);

  // UnreachableSystemCalls fails the test if the replay reaches the system.
  EXPECT_TRUE(testing::collector_matches_case(folder, collect_proc_summary));
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("No result found")));
}

// The checked-in cases: tests/data/linux/recorder_demo_*/.
class DemoCases : public ::testing::TestWithParam<std::string> {};

TEST_P(DemoCases, MatchExpected) {
  testing::LogCapture logs;
  EXPECT_TRUE(testing::collector_matches_case(testing::case_folder("linux", GetParam()), collect_proc_summary));
}

INSTANTIATE_TEST_SUITE_P(Linux, DemoCases, ::testing::ValuesIn(testing::case_names("linux", "recorder_demo_")));

TEST(DemoCases, AreFound) { EXPECT_EQ(testing::case_names("linux", "recorder_demo_").size(), 2u); }

TEST(JsonMatches, ShowsEachDifferenceByItsPlace) {
  const json expected = json::parse(R"({"memory": {"total_kb": 2048, "available_kb": 1024},
                                        "disks": ["sda", "sdb"], "a/b": 1, "same": [1, {"x": 1, "y": 2}]})");
  const json actual = json::parse(R"({"same": [1, {"y": 2, "x": 1}], "memory": {"total_kb": 1024},
                                      "disks": ["sda"], "a/b": "1", "extra": true})");
  EXPECT_TRUE(testing::json_matches(json::parse(R"({"b": [1, {"d": 2, "c": 1}], "a": 1})"),
                                    json::parse(R"({"a": 1, "b": [1, {"c": 1, "d": 2}]})")));
  const auto result = testing::json_matches(actual, expected);
  ASSERT_FALSE(result);
  const std::string message = result.message();
  for (const char* line :
       {"  /memory/total_kb: expected 2048, got 1024\n", "  /memory/available_kb: missing, expected 1024\n",
        "  /disks/1: missing, expected \"sdb\"\n", "  /a~1b: expected 1, got \"1\"\n", "  /extra: unexpected true\n"})
    EXPECT_THAT(message, HasSubstr(line));
  EXPECT_THAT(message, ::testing::Not(HasSubstr("/same")));
  EXPECT_THAT(message, HasSubstr("actual output:\n{"));
}

}  // namespace
}  // namespace holdra
