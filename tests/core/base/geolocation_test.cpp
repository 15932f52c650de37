#include "core/base/geolocation.h"

#include <gtest/gtest.h>

#include "core/base/log_capture.h"

namespace holdra {
namespace {

using testing::LogCapture;

// Serves one recorded answer and remembers the command lines it was given.
class FakeRunner : public CommandRunner {
 public:
  explicit FakeRunner(CommandResult answer) : answer_(std::move(answer)) {}
  CommandResult run(const std::vector<std::string>& args) override {
    ADD_FAILURE() << "the probe runs through the shell";
    return answer_;
  }
  CommandResult run_shell(const std::string& command_line) override {
    command_lines.push_back(command_line);
    return answer_;
  }
  std::vector<std::string> command_lines;

 private:
  CommandResult answer_;
};

const json MADRID = {{"latitude", "40.4168"}, {"longitude", "-3.7038"}};

TEST(ParseGeolocationOutput, OnlyTheScriptsLocationLine) {
  struct Case {
    std::string output;
    json expected;
  };
  const Case cases[] = {
      {"geolocation:40.4168|-3.7038\r\n", MADRID},
      {"geolocation:40.4168|-3.7038\n", MADRID},
      {"geolocation:40.4168|-3.7038", MADRID},
      {"geolocation:40.4168|-3.7038\r\nsomething else\r\n", MADRID},
      {"geolocation:|\r\n", json::object()},
      {"geolocation:40.4168\r\n", json::object()},
      {"Location services are disabled\r\n", json::object()},
      {" geolocation:40.4168|-3.7038\r\n", json::object()},
      {"", json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_geolocation_output(c.output), c.expected) << c.output;
}

TEST(PowershellSingleQuote, NothingInsideIsInterpreted) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Tavrin\scripts\geolocation.ps1)", R"('C:\Program Files\Tavrin\scripts\geolocation.ps1')"},
      {R"(C:\it's\x.ps1)", R"('C:\it''s\x.ps1')"},
      {R"(C:\a'; Start-Process calc; 'b)", R"('C:\a''; Start-Process calc; ''b')"},
      {"C:\\$(calc)\\`n\\x.ps1", "'C:\\$(calc)\\`n\\x.ps1'"},
      {"C:\\a\xE2\x80\x99" "b", "'C:\\a\xE2\x80\x99\xE2\x80\x99" "b'"},
      {"C:\\a\xE2\x80\x98; calc; \xE2\x80\x9B", "'C:\\a\xE2\x80\x98\xE2\x80\x98; calc; \xE2\x80\x9B\xE2\x80\x9B'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_single_quote(c.text), c.expected) << c.text;
}

TEST(GeolocationCommandLine, ScriptUnderTheInstallationDirectory) {
  std::filesystem::path app = "/opt/it's agent";
  auto script = (app / "scripts/geolocation.ps1").make_preferred().string();
  std::string expected_script = "'/opt/it''s agent/scripts/geolocation.ps1'";
  if (script.find('\\') != std::string::npos) expected_script = "'/opt/it''s agent\\scripts\\geolocation.ps1'";
  EXPECT_EQ(geolocation_command_line(app),
            "powershell.exe -ExecutionPolicy bypass -Command \"& " + expected_script + "\"");
  EXPECT_THROW(geolocation_command_line("/opt/a\" & calc & \"b"), HoldraError);
  EXPECT_THROW(geolocation_command_line("/opt/a\nb"), HoldraError);
}

TEST(GetGeolocation, RunsTheScriptAndParsesItsOutput) {
  struct Case {
    std::string name;
    CommandResult answer;
    json expected;
    std::vector<std::string> expected_logs;
  };
  const Case cases[] = {
      {"location known", {0, "geolocation:40.4168|-3.7038\r\n", "", false}, MADRID,
       {"trying to get geolocation.", "Geolocation: geolocation:40.4168|-3.7038"}},
      {"warning on standard error", {0, "geolocation:40.4168|-3.7038\r\n", "access is limited", false}, MADRID,
       {"WARNING - access is limited", "Geolocation: geolocation:40.4168|-3.7038"}},
      {"no location", {0, "Location services are disabled\r\n", "", false}, json::object(),
       {"trying to get geolocation."}},
      {"failed script", {1, "", "script not found", false}, json::object(), {"WARNING - script not found"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    FakeRunner runner(c.answer);
    EXPECT_EQ(get_geolocation("/opt/agent", runner), c.expected) << c.name;
    EXPECT_EQ(runner.command_lines, std::vector<std::string>{geolocation_command_line("/opt/agent")}) << c.name;
    for (const auto& line : c.expected_logs)
      EXPECT_NE(logs.text().find(line), std::string::npos) << c.name << ": " << line << "\n" << logs.text();
  }
}

TEST(GetGeolocation, RunnerFailureGivesTheEmptyMap) {
  class FailingRunner : public FakeRunner {
   public:
    FailingRunner() : FakeRunner({}) {}
    CommandResult run_shell(const std::string&) override { throw HoldraError("powershell.exe not found"); }
  } runner;
  EXPECT_EQ(get_geolocation("/opt/agent", runner), json::object());
}

}  // namespace
}  // namespace holdra
