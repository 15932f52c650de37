#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/server/test_servers.h"
#include "core/update/update.h"
#include "support/temp_dir.h"
#include "update_support.h"

namespace holdra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TarMember;

// The check and the install step alone, on an installer of 6.2.1 already in var.
template <class Base>
class InstallStep : public Base {
 public:
  using Base::Base;
  bool install(const fs::path& installer) {
    this->installer_path_ = installer;
    this->offer_ = {{"version", "6.2.1"}};
    this->verify_installer();
    return this->_update();
  }
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("VERSION", "6.2.0\n");
    testing::trust_test_maker(dir.path());
  }

  testing::TempDir dir;
  ManualClock clock;
  testing::ScriptedServer fake{dir.path(), clock};
  testing::RecordingRunner runner;
  std::shared_ptr<testing::FakeSignatureCheck> signature_check = std::make_shared<testing::FakeSignatureCheck>();
  WindowsInstallerHost windows_host{signature_check, "C:/Windows/system32"};
};

TEST_F(InstallTest, WindowsInstallerStartedWithoutAShell) {
  const std::string var = (dir / "var").string();
  const struct {
    const char* name;
    const char* installer;
    CommandResult result;
    bool fail_to_start;
    bool installed;
    std::vector<std::string> command;
    std::string line;
  } cases[] = {
      {"msi", "agent_6.2.1.msi", {0, "", "", false, 0}, false, true,
       {"C:/Windows/system32/msiexec.exe", "/i", var + "/agent_6.2.1.msi", "/qn", "/L*v", var + "/update-agent.log"},
       "INFO - Install finished"},
      {"exe", "setup & del x.exe", {0, "", "", false, 0}, false, true, {var + "/setup & del x.exe", "/S"},
       "INFO - Install finished"},
      {"restart required", "a.msi", {3010, "", "", false, 0}, false, true, {}, "ERRORLEVEL=3010"},
      {"restart started", "a.msi", {1641, "", "", false, 0}, false, true, {}, "ERRORLEVEL=1641"},
      {"installer error", "a.msi", {1603, "", "", false, 0}, false, false, {},
       "CRITICAL - Installer launch failed with ERRORLEVEL=1603"},
      {"time limit", "a.exe", {-1, "", "", true, 0}, false, false, {}, "CRITICAL - Installer launch failed - "},
      {"cannot start", "a.exe", {}, true, false, {}, "CRITICAL - Installer launch failed - cannot start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(std::string("var/") + c.installer, "installer");
    runner.calls.clear();
    runner.result = c.result;
    runner.fail = c.fail_to_start;
    testing::LogCapture log("update");
    InstallStep<WindowsUpdate> step(*fake.api, dir.path(), clock, runner, windows_host);

    EXPECT_EQ(step.install(dir / "var" / c.installer), c.installed);
    ASSERT_EQ(runner.calls.size(), 1u);
    if (!c.command.empty()) {
      EXPECT_EQ(runner.calls[0].args, c.command);
    }
    EXPECT_EQ(runner.calls[0].options.timeout, std::chrono::milliseconds{1000s});
    EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(dir.exists(std::string("var/") + c.installer));
  }
}

// msiexec.exe comes from the system folder by its full path: a bare name
// would be looked for in the agent's own folder first.
TEST_F(InstallTest, WindowsMsiNeedsTheSystemFolder) {
  dir.write("var/agent_6.2.1.msi", "installer");
  testing::LogCapture log("update");
  InstallStep<WindowsUpdate> step(*fake.api, dir.path(), clock, runner, WindowsInstallerHost{signature_check, {}});
  EXPECT_FALSE(step.install(dir / "var/agent_6.2.1.msi"));
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_TRUE(log.contains("CRITICAL - Installer launch failed - the system folder, where msiexec.exe is, is not known"))
      << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(dir.exists("var/agent_6.2.1.msi"));
}

// The installer stops the agent's service: once the agent is asked to stop,
// it stops waiting and leaves the installer, and its package, to go on.
TEST_F(InstallTest, WindowsInstallerOutlivesTheAgentsStop) {
  dir.write("var/agent_6.2.1.msi", "installer");
  bool stop = false;
  windows_host.stop_requested = [&stop] { return stop; };
  runner.result.abandoned = true;
  testing::LogCapture log("update");
  InstallStep<WindowsUpdate> step(*fake.api, dir.path(), clock, runner, windows_host);

  EXPECT_TRUE(step.install(dir / "var/agent_6.2.1.msi"));
  ASSERT_EQ(runner.calls.size(), 1u);
  const auto& give_up = runner.calls[0].options.give_up;
  ASSERT_TRUE(give_up);
  EXPECT_FALSE(give_up());
  stop = true;
  EXPECT_TRUE(give_up());
  EXPECT_TRUE(log.contains("INFO - The agent is asked to stop while the installer runs: the installer goes on without it"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(dir.exists("var/agent_6.2.1.msi"));
}

TEST_F(InstallTest, WindowsCommandOfAnUnknownKind) {
  testing::LogCapture log("update");
  WindowsUpdate step(*fake.api, dir.path(), clock, runner);
  EXPECT_EQ(step.get_update_command("C:/x/agent.bat", "C:/x/l.log"), (std::vector<std::string>{"C:/x/agent.bat", "/S"}));
  EXPECT_TRUE(log.contains("WARNING - Unknown agent installer extension: agent.bat"));
}

TEST_F(InstallTest, MacScriptEnvironmentAndReturnCodes) {
  const struct {
    const char* name;
    CommandResult result;
    bool installed;
    std::string line;
  } cases[] = {
      {"success", {0, "done", "", false, 0}, true, "INFO - Install finished (return code 0)"},
      {"ended by SIGTERM", {-1, "", "", false, SIGTERM}, true, "INFO - Install finished (return code -15)"},
      {"error", {2, "", "oops", false, 0}, false, "CRITICAL - Installer launch failed (return code 2)"},
      {"killed", {-1, "", "", false, SIGKILL}, false, "CRITICAL - Installer launch failed (return code -9)"},
      {"time limit", {-1, "", "", true, 0}, false, "CRITICAL - Installer launch failed"},
  };
  const char* path = std::getenv("PATH");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("var/agent.tar.gz", testing::signed_package("6.2.1"));
    runner.calls.clear();
    runner.result = c.result;
    testing::LogCapture log("update");
    InstallStep<OSXUpdate> step(*fake.api, dir.path(), clock, runner);

    EXPECT_EQ(step.install(dir / "var/agent.tar.gz"), c.installed);
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].args, (std::vector<std::string>{
                                        "/bin/bash", (dir / "var/update_package/install.sh").string(),
                                        dir.path().string()}));
    const std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", "/usr/sbin:/sbin:" + std::string(path ? path : "")}, {"TERM", "xterm"}};
    EXPECT_EQ(runner.calls[0].options.environment, env);
    EXPECT_EQ(runner.calls[0].options.timeout, std::chrono::milliseconds{1000s});
    EXPECT_TRUE(log.contains("DEBUG - Update stdout: " + c.result.out));
    EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(dir.exists("var/agent.tar.gz"));
    EXPECT_FALSE(dir.exists("var/update_package"));
  }
}

TEST_F(InstallTest, LinuxScriptRunsForReal) {
  const std::string ran = (dir / "ran").string();
  // What the script sees: its own folder (private), its path and argument.
  const std::string record = "stat -c %a \"$(dirname \"$0\")\" > '" + ran + "'; echo \"$0 $1\" >> '" + ran + "'\n";
  const TarMember version{"VERSION", "6.2.1\n"};
  const struct {
    const char* name;
    std::vector<TarMember> members;
    bool installed;
    std::string line;
  } cases[] = {
      {"success", {{"install.sh", record, 0644}, version}, true, "INFO - Install finished"},
      {"installer error", {{"install.sh", record + "exit 3\n"}, version}, false, "CRITICAL - Installer launch failed!"},
      {"no script", {{"readme.txt", "x"}, version}, false, "ERROR - Permissions failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ran);
    // A folder left by an update that crashed: cleared, not reused.
    dir.write("var/update_package/install.sh", "echo stale > '" + ran + "'\n");
    dir.write("var/agent.tar.gz", testing::make_tar_gz(testing::signed_members(c.members)));
    testing::LogCapture log("update");
    InstallStep<LinuxUpdate> step(*fake.api, dir.path(), clock, host_command_runner());

    EXPECT_EQ(step.install(dir / "var/agent.tar.gz"), c.installed);
    EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    if (c.name != std::string("no script")) {
      // The script learns the installation directory from its argument.
      EXPECT_EQ(dir.read("ran"),
                "700\n" + (dir / "var/update_package/install.sh").string() + " " + dir.path().string() + "\n");
    }
    EXPECT_FALSE(dir.exists("var/agent.tar.gz"));
    EXPECT_FALSE(dir.exists("var/update_package"));
  }
}

// The check finds what the maker did not sign (core/update/package_test.cpp
// has the whole table), and the version must be the offered one.
TEST_F(InstallTest, RefusedPackageRunsNothing) {
  const struct {
    const char* name;
    std::string package;
  } cases[] = {
      {"a link", testing::make_tar_gz(testing::signed_members(
                     {{"VERSION", "6.2.1\n"}, {"install.sh", "", 0777, TarMember::symlink, "/bin/true"}}))},
      {"unsigned", testing::make_tar_gz({{"install.sh", "exit 0\n"}, {"VERSION", "6.2.1\n"}})},
      {"another version than offered", testing::signed_package("6.1.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("var/agent.tar.gz", c.package);
    InstallStep<LinuxUpdate> step(*fake.api, dir.path(), clock, runner);
    EXPECT_THROW(step.install(dir / "var/agent.tar.gz"), UpdateError);
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_FALSE(dir.exists("var/update_package"));
  }
}

}  // namespace
}  // namespace holdra
