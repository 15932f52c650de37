// The macOS doctor replayed from recorded computers (tests/data/darwin/doctor_*):
//   doctor_loaded      the agent's and the recovery job's entries are loaded, the system profiler answers
//   doctor_not_loaded  launchd knows neither job, the system profiler cannot be started
// The installation folder holds no configuration: no server is asked and the agent check is
// left out. expected.json holds the console report's lines and the troubleshooting record;
// the storage devices (the macOS hardware collector's) are given by the test.
#include "osx/osx_doctor.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/replay_case.h"

namespace holdra {
namespace {

using testing::case_folder;
using testing::ReplayCase;

json lines_of(const std::string& text) {
  json lines = json::array();
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class OsxDoctorCases : public ::testing::TestWithParam<std::string> {};

TEST_P(OsxDoctorCases, ReplayToTheExpectedReportAndRecord) {
  ReplayCase replay(case_folder("darwin", GetParam()));
  const json storages = replay.expected()["storages"];
  std::ostringstream out;
  DoctorEnvironment environment;
  environment.app_path = "/Library/Tavrin/Ostrel Agent";
  environment.version = "3.1.0";
  environment.out = &out;
  OsxDoctor console(replay.calls(), environment, [&] { return storages; });
  console.run_checks(false);
  const json report = lines_of(out.str());
  EXPECT_EQ(report, replay.expected()["console"]) << GetParam() << "\n" << report.dump(1);

  std::ostringstream file_out;
  environment.out = &file_out;
  OsxDoctor file_mode(replay.calls(), environment, [&] { return storages; });
  const json record = file_mode.get_troubleshooting_data();
  EXPECT_EQ(record, replay.expected()["record"]) << GetParam() << "\n" << record.dump(1);
  EXPECT_EQ(file_out.str(), "") << "the record is made silently";
}

INSTANTIATE_TEST_SUITE_P(Recorded, OsxDoctorCases, ::testing::ValuesIn(testing::case_names("darwin", "doctor_")));

}  // namespace
}  // namespace holdra
