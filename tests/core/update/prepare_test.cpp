// Download, hash check and marker against the reference server.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/clock.h"
#include "core/base/digest.h"
#include "core/keys/key_store.h"
#include "core/server/holdraapi.h"
#include "core/update/update.h"
#include "support/temp_dir.h"
#include "update_support.h"

namespace holdra {
namespace {

namespace fs = std::filesystem;
using testing::ReferenceServer;

constexpr const char* kInstaller = "MSI-PACKAGE-BYTES";

class PrepareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ReferenceServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    server->control("reset", {{"state", true}});
    dir.write("VERSION", "6.2.0\n");
    dir.write("etc/invid.conf", R"({"invid": "u-1", "report_counter": 3})");
    HoldraApiEnvironment env;
    env.app_path = dir.path();
    env.clock = &clock;
    env.key_store = std::make_shared<KeyStore>(dir.path(), clock);
    env.identity = std::make_shared<testing::FixedIdentity>();
    api = std::make_unique<HoldraAPI>(server->url(), false, "", std::vector<std::string>{}, true, true, false, env);
  }

  static ReferenceServer* server;
  testing::NoProxyEnvironment no_proxy;
  testing::TempDir dir;
  ManualClock clock;
  std::unique_ptr<HoldraAPI> api;
  testing::RecordingRunner runner;
  std::shared_ptr<testing::FakeSignatureCheck> signature_check = std::make_shared<testing::FakeSignatureCheck>();
  WindowsInstallerHost windows_host{signature_check, "C:/Windows/system32"};
};

ReferenceServer* PrepareTest::server = nullptr;

TEST_F(PrepareTest, InstallerIsRunOnlyWithAMatchingHash) {
  const std::string hash = sha256_hex(kInstaller);
  const std::string download = "/download/updates/agent_6.2.1.msi";
  const struct {
    const char* name;
    nlohmann::json offer;               // besides platform and version
    std::vector<nlohmann::json> script;  // answers to the download
    bool installed;
    std::size_t downloads;
    int error_reports;  // at level 40
  } cases[] = {
      {"msi offer", {{"content", kInstaller}, {"filename", "agent_6.2.1.msi"}}, {}, true, 1, 0},
      {"connection dropped with the cdn header",
       {{"content", kInstaller}, {"filename", "agent_6.2.1.msi"}}, {{{"close", true}}}, true, 2, 0},
      {"not found", {{"url", "{base_url}/download/updates/agent_6.2.1.msi"}, {"hash", hash}}, {}, false, 1, 0},
      {"wrong hash", {{"content", kInstaller}, {"filename", "agent_6.2.1.msi"}, {"hash", "deadbeef"}}, {}, false, 1, 1},
      {"no hash", {{"content", kInstaller}, {"filename", "agent_6.2.1.msi"}, {"omit", {"hash"}}}, {}, false, 1, 0},
      {"refused name", {{"url", "{base_url}/download/updates/agent_6.2.1.cmd"}, {"hash", hash}}, {}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->control("reset", {{"state", true}});
    runner.calls.clear();
    nlohmann::json offer = c.offer;
    offer["platform"] = "windows";
    offer["version"] = "6.2.1";
    server->control("updates", offer);
    if (!c.script.empty()) server->control("script", {{"method", "GET"}, {"path", download}, {"responses", c.script}});
    WindowsUpdate updater(*api, dir.path(), clock, runner, windows_host);

    ASSERT_TRUE(updater.do_check());
    EXPECT_EQ(updater.update(), c.installed);

    const auto downloads = server->requests(download);
    ASSERT_EQ(downloads.size(), c.downloads);
    if (!downloads.empty()) {
      EXPECT_EQ(downloads[0]["headers"].value("cdn", ""), "true");
    }
    if (downloads.size() > 1) {
      EXPECT_FALSE(downloads[1]["headers"].contains("cdn"));
    }

    const auto errors = server->requests("/api/agent-error/");
    ASSERT_EQ(errors.size(), static_cast<std::size_t>(c.error_reports));
    if (!errors.empty()) {
      EXPECT_EQ(errors[0]["json"]["level"], 40);
      EXPECT_EQ(errors[0]["json"]["agent_uuid"], "u-1");
      EXPECT_EQ(errors[0]["json"]["message"], "The hash seems invalid: deadbeef != " + hash + " !");
    }

    if (c.installed) {
      ASSERT_EQ(runner.calls.size(), 1u);
      const std::string var = (dir / "var").string();
      EXPECT_EQ(runner.calls[0].args,
                (std::vector<std::string>{"C:/Windows/system32/msiexec.exe", "/i", var + "/agent_6.2.1.msi", "/qn",
                                          "/L*v", var + "/update-agent.log"}));
      EXPECT_TRUE(dir.exists("var/6.2.0_6.2.1.update"));
      fs::remove(dir / "var/6.2.0_6.2.1.update");
    } else {
      EXPECT_TRUE(runner.calls.empty());
      EXPECT_FALSE(dir.exists("var/6.2.0_6.2.1.update"));
    }
    EXPECT_FALSE(dir.exists("var/agent_6.2.1.msi"));
  }
}

// A signed download URL carries its credential in the query: logs (which go
// into troubleshooting archives) show the URL without it.
TEST_F(PrepareTest, TheInstallerUrlIsLoggedWithoutItsSignature) {
  const std::string download = "/download/updates/agent_6.2.1.msi";
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "downloaded" : "connection dropped");
    testing::LogCapture logs("update");
    server->control("reset", {{"state", true}});
    const auto file = server->control("files", {{"name", "updates/agent_6.2.1.msi"}, {"content", kInstaller}});
    server->control("updates", {{"platform", "windows"},
                                {"version", "6.2.1"},
                                {"url", file["url"].get<std::string>() +
                                            "?Expires=1700000000&Signature=c2lnbmVkLXNlY3JldA"},
                                {"hash", file["sha256"]}});
    if (!reachable)
      server->control("script", {{"method", "GET"}, {"path", download}, {"responses", {{{"close", true}}}},
                                 {"repeat", true}});
    WindowsUpdate updater(*api, dir.path(), clock, runner, windows_host);
    ASSERT_TRUE(updater.do_check());
    EXPECT_EQ(updater.update(), reachable);
    std::string text;
    for (const auto& line : logs.lines()) text += line + "\n";
    EXPECT_NE(text.find(download), std::string::npos) << text;
    EXPECT_EQ(text.find("c2lnbmVkLXNlY3JldA"), std::string::npos) << text;
    EXPECT_EQ(text.find("Expires="), std::string::npos) << text;
    fs::remove(dir / "var/6.2.0_6.2.1.update");
  }
}

// The signature is checked once the hash matched and before the marker is
// written: a refused installer leaves nothing in var and runs nothing, and
// the same offer is not downloaded again, by this process or the next one;
// another offer is.
TEST_F(PrepareTest, RefusedInstallerLeavesNothingAndIsNotFetchedAgain) {
  const std::string download = "/download/updates/agent_6.2.1.msi";
  const struct {
    const char* name;
    bool with_check;
    std::string refusal;
    std::string line;
  } cases[] = {
      {"signed by another organisation", true, "it is signed by \"Someone Else\", not by \"TAVRIN SRL\"",
       "CRITICAL - The installer's signature was refused, it is not run: it is signed by \"Someone Else\""},
      {"a build without a check", false, "",
       "CRITICAL - The installer's signature was refused, it is not run: this build has no signature check for "
       "Windows installers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->control("reset", {{"state", true}});
    runner.calls.clear();
    signature_check->checked.clear();
    signature_check->refusal = c.refusal;
    dir.write("var/6.1.0_6.2.0.update", "");
    server->control("updates", {{"platform", "windows"}, {"version", "6.2.1"}, {"content", kInstaller},
                                {"filename", "agent_6.2.1.msi"}});
    testing::LogCapture log("update");
    WindowsUpdate updater(*api, dir.path(), clock, runner,
                          c.with_check ? windows_host : WindowsInstallerHost{nullptr, "C:/Windows/system32"});

    ASSERT_TRUE(updater.do_check());
    EXPECT_FALSE(updater.update());
    EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(fs::is_empty(dir / "var")) << "a refused installer leaves no file and no marker";
    if (c.with_check) {
      EXPECT_EQ(signature_check->checked, std::vector<fs::path>{dir / "var/agent_6.2.1.msi"});
    }

    // The same version and hash: not taken, not downloaded.
    EXPECT_FALSE(updater.do_check());
    EXPECT_TRUE(log.contains("INFO - Update offer v6.2.1 not taken: its installer was refused before"));
    EXPECT_EQ(server->requests(download).size(), 1u);
    // Nor by the agent's next start.
    WindowsUpdate restarted(*api, dir.path(), clock, runner, windows_host);
    EXPECT_FALSE(restarted.do_check());
    EXPECT_EQ(server->requests(download).size(), 1u);

    // Another build of the same version is another offer.
    server->control("reset", {{"state", true}});
    server->control("updates", {{"platform", "windows"}, {"version", "6.2.1"}, {"content", "REBUILT-MSI"},
                                {"filename", "agent_6.2.1.msi"}});
    signature_check->refusal.clear();
    ASSERT_TRUE(updater.do_check());
    EXPECT_EQ(updater.update(), c.with_check);
    EXPECT_EQ(server->requests(download).size(), 1u);
    EXPECT_EQ(runner.calls.size(), c.with_check ? 1u : 0u);
    fs::remove_all(dir / "var");
    for (const auto& e : fs::directory_iterator(dir / "etc")) {
      if (e.path().filename().string().starts_with("data.json")) fs::remove(e.path());
    }
  }
}

// Linux and macOS packages carry the maker's signature of their file list,
// checked whatever route the offer took (unsafe_deployment allows plain HTTP
// here): a refused package goes the Windows installers' way.
TEST_F(PrepareTest, PackageRunsOnlyWhenTheMakerSignedIt) {
  const std::string download = "/download/updates/agent_6.2.1.tar.gz";
  const std::vector<testing::TarMember> files = {{"install.sh", "exit 0\n", 0755}, {"VERSION", "6.2.1\n"}};
  const std::string refused = "CRITICAL - The installer's signature was refused, it is not run: ";
  const struct {
    const char* name;
    std::string package;
    std::string line;  // empty: installed
  } cases[] = {
      {"signed", testing::signed_package("6.2.1"), ""},
      {"unsigned", testing::make_tar_gz(files), refused + "the package is not signed: it has no SHA256SUMS"},
      {"signed with another key", testing::make_tar_gz(testing::signed_members(files, testing::other_test_key())),
       refused + "the package's signature (SHA256SUMS.sig) is not the maker's"},
      {"an older build offered as newer", testing::signed_package("6.1.0"),
       refused + "the package holds version 6.1.0, not the offered v6.2.1"},
  };
  dir.write("etc/config", nlohmann::json{{"server_proto", "http"}, {"server_url", "127.0.0.1"},
                                         {"server_port", "80"}, {"unsafe_deployment", true}}.dump());
  testing::trust_test_maker(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->control("reset", {{"state", true}});
    runner.calls.clear();
    server->control("updates", {{"platform", "linux"}, {"version", "6.2.1"},
                                {"content_b64", base64_encode(c.package)}, {"filename", "agent_6.2.1.tar.gz"}});
    testing::LogCapture log("update");
    LinuxUpdate updater(*api, dir.path(), clock, runner);

    ASSERT_TRUE(updater.do_check());
    EXPECT_EQ(updater.update(), c.line.empty());
    EXPECT_FALSE(dir.exists("var/agent_6.2.1.tar.gz"));
    EXPECT_FALSE(dir.exists("var/update_package"));
    if (c.line.empty()) {
      ASSERT_EQ(runner.calls.size(), 1u);
      EXPECT_EQ(runner.calls[0].args[1], (dir / "var/update_package/install.sh").string());
      EXPECT_TRUE(dir.exists("var/6.2.0_6.2.1.update"));
    } else {
      EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
      EXPECT_TRUE(runner.calls.empty());
      EXPECT_FALSE(dir.exists("var/6.2.0_6.2.1.update"));
      EXPECT_FALSE(updater.do_check());
      EXPECT_TRUE(log.contains("INFO - Update offer v6.2.1 not taken: its installer was refused before"));
      EXPECT_EQ(server->requests(download).size(), 1u);
    }
    fs::remove_all(dir / "var");
    for (const auto& e : fs::directory_iterator(dir / "etc")) {
      if (e.path().filename().string().starts_with("data.json")) fs::remove(e.path());
    }
  }
}

TEST_F(PrepareTest, NewPreparationClearsOldMarkers) {
  dir.write("var/6.1.0_6.2.0.update", "");
  dir.write("var/6.2.0_6.9.9.update", "");
  server->control("updates", {{"platform", "windows"}, {"version", "6.2.1"}, {"content", kInstaller},
                              {"filename", "agent_6.2.1.msi"}});
  WindowsUpdate updater(*api, dir.path(), clock, runner, windows_host);
  ASSERT_TRUE(updater.do_check());
  EXPECT_TRUE(updater.update());
  std::vector<std::string> markers;
  for (const auto& e : fs::directory_iterator(dir / "var")) {
    if (e.path().extension() == ".update") markers.push_back(e.path().filename().string());
  }
  EXPECT_EQ(markers, std::vector<std::string>{"6.2.0_6.2.1.update"});
}

}  // namespace
}  // namespace holdra
