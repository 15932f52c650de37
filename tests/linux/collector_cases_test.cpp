// Each collector replayed from the recorded machines of tests/data/linux/:
// sw_* (software), os_* (operating system) and status_* (status) cases.

#include <gtest/gtest.h>

#include "core/base/logger.h"
#include "linux/os_collector.h"
#include "linux/software_collector.h"
#include "linux/status_collector.h"
#include "scripted_calls.h"
#include "support/log_capture.h"
#include "support/replay_case.h"

namespace holdra {
namespace {

json collect(const std::string& name, SystemCalls& sys) {
  if (name.starts_with("sw_")) {
    // No VERSION file there: the agent's own entry has version "0" and no date.
    LinuxSoftwareCollector collector(sys, testing::test_data_dir() / "linux" / "no-installation");
    return collector.all();
  }
  if (name.starts_with("os_")) {
    LinuxOSCollector collector(sys);
    return collector.all();
  }
  StatusSources sources{[] { return json("203.0.113.7"); },
                        [] { return std::pair<std::string, std::string>("+0200", "Europe/Madrid"); }};
  LinuxStatusCollector collector(sys, nullptr, true, sources);
  return collector.all();
}

class LinuxCollectorCases : public ::testing::TestWithParam<std::string> {};

TEST_P(LinuxCollectorCases, ReplayToTheExpectedCategory) {
  // Ordered: a repeated call (the rpm listing after a rebuild) gets the next recorded answer.
  EXPECT_TRUE(testing::collector_matches_case(
      testing::case_folder("linux", GetParam()), [&](SystemCalls& sys) { return collect(GetParam(), sys); },
      ReplayOrder::Ordered));
}

TEST_P(LinuxCollectorCases, EveryToolRunsWithATimeLimit) {
  testing::LogCapture logs;
  testing::ReplayCase replay(testing::case_folder("linux", GetParam()), ReplayOrder::Ordered);
  testing::TimeLimitCheck check(replay.calls());
  collect(GetParam(), check);
  EXPECT_EQ(check.unlimited, std::vector<std::string>{});
}

std::vector<std::string> linux_cases() {
  std::vector<std::string> names;
  for (const char* prefix : {"sw_", "os_", "status_"})
    for (auto& name : testing::case_names("linux", prefix)) names.push_back(std::move(name));
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LinuxCollectorCases, ::testing::ValuesIn(linux_cases()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace holdra
