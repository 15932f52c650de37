// The macOS doctor replayed from recorded computers (tests/data/darwin/doctor_*):
//   doctor_loaded      the agent's and the recovery job's entries are loaded, the system profiler answers
//   doctor_not_loaded  launchd knows neither job, the system profiler cannot be started
// The installation folder holds no configuration: no server is asked and the agent check is
// left out. expected.json holds the console report's lines and the troubleshooting record;
// the storage devices (the macOS hardware collector's) are given by the test.
#include "osx/osx_doctor.h"

#include <gtest/gtest.h>

#include "support/doctor_case.h"

namespace holdra {
namespace {

using testing::case_folder;
using testing::ReplayCase;

class OsxDoctorCases : public ::testing::TestWithParam<std::string> {};

TEST_P(OsxDoctorCases, ReplayToTheExpectedReportAndRecord) {
  ReplayCase replay(case_folder("darwin", GetParam()));
  const json storages = replay.expected()["storages"];
  testing::expect_doctor_case(replay, "/Library/Tavrin/Ostrel Agent", [&](DoctorEnvironment environment) {
    return std::make_unique<OsxDoctor>(replay.calls(), environment, [storages] { return storages; });
  });
}

INSTANTIATE_TEST_SUITE_P(Recorded, OsxDoctorCases, ::testing::ValuesIn(testing::case_names("darwin", "doctor_")));

}  // namespace
}  // namespace holdra
