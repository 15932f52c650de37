#pragma once
// The doctor of a platform replayed from one recorded computer: its console
// report against expected.json's "console" (the lines), then, from a second
// doctor on the same recording, the troubleshooting record against "record",
// made without printing anything. The installation folder is a fixed path
// that holds nothing (no configuration: no server is asked).

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/doctor/agent_doctor.h"
#include "support/replay_case.h"

namespace holdra::testing {

inline json lines_of(const std::string& text) {
  json lines = json::array();
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void expect_doctor_case(ReplayCase& replay, const std::filesystem::path& app_path,
                               const std::function<std::unique_ptr<AgentDoctor>(DoctorEnvironment)>& make) {
  const std::string name = replay.folder().filename().string();
  std::ostringstream out;
  DoctorEnvironment environment;
  environment.app_path = app_path;
  environment.version = "3.1.0";
  environment.out = &out;
  make(environment)->run_checks(false);
  const json report = lines_of(out.str());
  EXPECT_EQ(report, replay.expected()["console"]) << name << "\n" << report.dump(1);

  std::ostringstream file_out;
  environment.out = &file_out;
  const json record = make(environment)->get_troubleshooting_data();
  EXPECT_EQ(record, replay.expected()["record"]) << name << "\n" << record.dump(1);
  EXPECT_EQ(file_out.str(), "") << name << ": the record is made silently";
}

}  // namespace holdra::testing
