#include "cli/windows_commands.h"

#include <sstream>

#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "core/base/geolocation.h"
#include "core/base/process.h"
#include "support/log_capture.h"
#include "support/scripted_windows.h"

namespace holdra {
namespace {

struct GeolocationCase {
  const char* name;
  const char* platform;
  const char* release;
  json location;  // what the probe answers; null: the probe must not run
  std::string expected;
};

TEST(PrintGeolocation, Table) {
  const std::string only = std::string(GEOLOCATION_ONLY_ON_WINDOWS_10) + "\n";
  const std::vector<GeolocationCase> cases = {
      {"linux", "linux", "6.1.0-18-amd64", nullptr, only},
      {"macos", "darwin", "22.6.0", nullptr, only},
      {"windows_8_1", "windows", "8.1", nullptr, only},
      {"windows_server", "windows", "2012ServerR2", nullptr, only},
      {"windows_10_located", "windows", "10", json{{"latitude", "40.4168"}, {"longitude", "-3.7038"}},
       "Geolocation was obtained.\nLatitude: 40.4168\nLongitude: -3.7038\n"},
      {"windows_10_unknown", "windows", "10", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    std::ostringstream out;
    print_geolocation(c.platform, c.release, [&] { ++asked; return c.location; }, out);
    EXPECT_EQ(out.str(), c.expected);
    EXPECT_EQ(asked, c.location.is_null() ? 0 : 1);
  }
}

TEST(PrintGeolocation, WindowsTenWithoutAProbeInThisBuildIsAUsageError) {
  std::ostringstream out;
  EXPECT_THROW(print_geolocation("windows", "10", nullptr, out), UsageError);
  print_geolocation("linux", "", nullptr, out);  // needs none
  EXPECT_EQ(out.str(), std::string(GEOLOCATION_ONLY_ON_WINDOWS_10) + "\n");
}

// The script's answer, and the command lines it was asked to run.
class ScriptRunner : public CommandRunner {
 public:
  explicit ScriptRunner(std::string output) : output_(std::move(output)) {}
  CommandResult run(const std::vector<std::string>&) override {
    ADD_FAILURE() << "the script runs through the shell";
    return {};
  }
  CommandResult run_shell(const std::string& command_line) override {
    command_lines.push_back(command_line);
    return CommandResult{0, output_, ""};
  }
  std::vector<std::string> command_lines;

 private:
  std::string output_;
};

// -g on Windows computers whose WMI reports these versions: the release is
// read as the status collector reads it, the script asked only on release 10.
TEST(PrintWindowsGeolocation, TheComputersRelease) {
  struct Case {
    const char* name;
    json systems;  // the Win32_OperatingSystem records
    std::string expected;
  };
  const std::string only = std::string(GEOLOCATION_ONLY_ON_WINDOWS_10) + "\n";
  const std::string located = "Geolocation was obtained.\nLatitude: 40.4168\nLongitude: -3.7038\n";
  const std::vector<Case> cases = {
      {"windows_10", json::array({{{"Version", "10.0.19045"}}}), located},
      {"windows_11", json::array({{{"Version", "10.0.22631"}}}), located},
      {"server_2019", json::array({{{"Version", "10.0.17763"}}}), located},
      {"windows_8_1", json::array({{{"Version", "6.3.9600"}}}), only},
      {"windows_7", json::array({{{"Version", "6.1.7601"}}}), only},
      {"no_record", json::array(), only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    testing::ScriptedWindows windows;
    windows.wmi_class("Win32_OperatingSystem", c.systems);
    ScriptRunner runner("geolocation:40.4168|-3.7038\r\n");
    std::ostringstream out;
    print_windows_geolocation(windows, "C:\\Program Files\\Agent", runner, out);
    EXPECT_EQ(out.str(), c.expected);
    const bool asked = c.expected == located;
    ASSERT_EQ(runner.command_lines.size(), asked ? 1u : 0u);
    if (asked) EXPECT_EQ(runner.command_lines[0], geolocation_command_line("C:\\Program Files\\Agent"));
  }
}

TEST(PrintWindowsUpdates, ListsOnWindowsAndNothingElsewhere) {
  const json updates = json::parse(R"([{"name": "KB5031356", "installed_on": "20231011-000000"},
                                        {"name": "KB5032189", "installed_on": null}])");
  int asked = 0;
  auto probe = [&] { ++asked; return updates; };
  for (const char* platform : {"linux", "darwin"}) {
    std::ostringstream out;
    print_windows_updates(platform, probe, out);
    EXPECT_EQ(out.str(), "") << platform;
  }
  EXPECT_EQ(asked, 0);
  std::ostringstream out;
  print_windows_updates("windows", probe, out);
  EXPECT_EQ(out.str(), "{\"name\":\"KB5031356\",\"installed_on\":\"20231011-000000\"}\n"
                       "{\"name\":\"KB5032189\",\"installed_on\":null}\n");
  EXPECT_THROW(print_windows_updates("windows", nullptr, out), UsageError);
}

}  // namespace
}  // namespace holdra
