// Runs the built agent from a scratch installation directory.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using testing::TempDir;

struct RunResult {
  int status;
  std::string out;
};

class AgentBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(testing::binary_dir() / "agent" / "agent", dir / "agent");
    dir.write("VERSION", "1.2.3\n");
  }

  // Standard output of the agent; standard error goes to dir/stderr.
  RunResult run(const std::string& args) {
    std::string cmd = "cd '" + dir.path().string() + "' && ./agent " + args + " 2>stderr";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    while (auto n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  TempDir dir;
};

// The two version lines, then one line per library of the build's manifest
// (BUNDLED, none where the build links the system's libraries).
TEST_F(AgentBinary, VersionPrintsTheVersionsThenTheBundledLibraries) {
  std::string expected = "BINARY VERSION: dev\nVersion: 1.2.3\n";
  std::ifstream manifest(testing::binary_dir() / "BUNDLED");
  for (std::string line; std::getline(manifest, line);) expected += "BUNDLED: " + line + "\n";
  for (const char* args : {"-v", "--version", "-v -c", "-c -v"}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out, expected) << args;
  }
  EXPECT_EQ(dir.read("VERSION.bkp"), "1.2.3\n");
}

TEST_F(AgentBinary, StartupCreatesVarAndMainThreadLog) {
  run("-c");  // fails without etc/config, logging each candidate it tried
  EXPECT_TRUE(std::filesystem::is_directory(dir / "var"));
  EXPECT_NE(dir.read("stderr").find(" - MainThread - holdra-agent - INFO - Starting agent logging"),
            std::string::npos);
  // the main thread's own file, in the exact line format
  const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - \d+ - MainThread - [^ ]+ - )"
                        R"((DEBUG|INFO|WARNING|ERROR|CRITICAL) - .*)");
  std::istringstream file(dir.read("var/log_MainThread"));
  std::string text;
  int lines = 0;
  while (std::getline(file, text)) {
    if (text.starts_with("holdra::")) continue;  // the description of an attached error
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    ++lines;
  }
  EXPECT_GE(lines, 11);
}

// Logging that cannot reach its files leaves the agent on the console alone,
// with one line that says why; the command still runs.
TEST_F(AgentBinary, UnwritableLogFilesFallBackToTheConsole) {
  struct Case {
    const char* name;
    const char* obstacle;  // a regular file where var is, or a directory where the main thread's file is
    const char* said;
  };
  const Case cases[] = {
      {"var_is_a_file", "var", "Cannot write the log files ("},
      {"log_file_is_a_directory", "var/log_MainThread", "Cannot write the log file of this thread ("},
  };
  dir.write("etc/config", R"({"server_proto": "https", "server_url": "inv.example.test", "server_port": "443"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "var");
    if (std::string_view(c.obstacle) == "var") {
      dir.write("var", "not a directory\n");
    } else {
      std::filesystem::create_directories(dir / c.obstacle);
    }
    auto r = run("-c");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Default Server: https://inv.example.test:443\n"), std::string::npos);
    const std::string err = dir.read("stderr");
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_NE(err.find("logging to the console only"), std::string::npos) << err;
    EXPECT_NE(err.find(" - MainThread - holdra-agent - INFO - Starting agent logging"), std::string::npos) << err;
  }
}

TEST_F(AgentBinary, HelpAndUsageErrors) {
  auto help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("show agent version"), std::string::npos);

  auto bad = run("--no-such-option");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(dir.read("stderr").find("unrecognized arguments: --no-such-option"), std::string::npos);
}

TEST_F(AgentBinary, ConfigAndAgentIdNeedConfigFile) {
  for (const char* args : {"--config", "-id"}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(dir.read("stderr").find("agent: Failed to read config file. Can't go on without it"),
              std::string::npos);
  }
}

TEST_F(AgentBinary, ConfigAndAgentIdPrint) {
  dir.write("etc/config", R"({"server_proto": "https", "server_url": "inv.example.test", "server_port": "443"})");
  dir.write("etc/invid.conf", R"({"invid": "8a5e0c2e-0000-4000-8000-000000000001"})");
  auto id = run("--agent-id");
  EXPECT_EQ(id.status, 0);
  EXPECT_EQ(id.out, "AGENT ID: 8a5e0c2e-0000-4000-8000-000000000001\n");
  auto cfg = run("-c");
  EXPECT_EQ(cfg.status, 0);
  auto app = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(cfg.out, "Agent path: " + app + "\nPID: " + app +
                         "/run/agent.pid\nDefault Server: https://inv.example.test:443\n"
                         "INVID: 8a5e0c2e-0000-4000-8000-000000000001\n");
}

TEST_F(AgentBinary, WindowsOnlyCommandsSucceedHere) {
  auto geolocation = run("-g");
  EXPECT_EQ(geolocation.status, 0);
  EXPECT_EQ(geolocation.out, "This functionality is only supported on the Windows 10 operating system.\n");
  auto updates = run("--winupdates");
  EXPECT_EQ(updates.status, 0);
  EXPECT_EQ(updates.out, "");
}

// Without a configuration the doctor still reports, and ends in order.
TEST_F(AgentBinary, DoctorWithoutConfigurationReportsAndSucceeds) {
  auto r = run("--doctor");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("\nRunning Validation: Service\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\tWarning: Missing config file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nAgent ID: None\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace holdra
