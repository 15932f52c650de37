#include "recovery/recovery_run.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "recovery/recovery_logic.h"

namespace holdra::recovery {
namespace {

const std::string APP = "C:\\A";
const std::string CONFIG = APP + "\\etc\\config";
const std::string INVENTORY = APP + "\\etc\\inventory.conf";
const std::string VERSION_FILE = APP + "\\VERSION";
const std::string ANSWER = APP + "\\var\\last_agent.json";
const std::string PACKAGE = APP + "\\var\\agent_recovery.msi";

const std::string MAIN = "https://inv.example:443";
const std::string Q_NORMAL = MAIN + "/api/updates/?platform=windows&urgent=false&version=2.0.0";
const std::string Q_URGENT = MAIN + "/api/updates/?platform=windows&urgent=true&version=2.0.0";
const std::string INSTALLER_URL = "https://dl.example/agent-2.0.1.msi";
const std::string INSTALLER_BODY = "MSI-PACKAGE";
const std::string INSTALLER_HASH = "sha:MSI-PACKAGE";  // what the fake host's hash gives for it

std::string offer(const std::string& url, const std::string& hash = INSTALLER_HASH) {
  return R"({"count": 1, "results": [{"version": "2.0.1", "url": ")" + url + R"(", "hash": ")" + hash + R"("}]})";
}
const std::string NO_OFFER = R"({"count": 0, "results": []})";
const std::string OLD_INSTALLER = "https://dl.example/agent-2.0.0.msi";

struct Download {
  std::string url;
  std::string path;
  bool secure;
  bool operator==(const Download&) const = default;
};

class FakeHost : public RecoveryHost {
 public:
  explicit FakeHost(std::ostringstream& log) : log_(log) {}

  DirStatus create_directory(const std::string&) override { return dir_status; }
  std::shared_ptr<spdlog::logger> create_logger(const std::string& path) override {
    logger_path = path;
    if (!logger_ok) return nullptr;
    auto logger = std::make_shared<spdlog::logger>(
        std::string(LOGGER_NAME), std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    logger->set_pattern("[%n] [%l] %v");
    logger->set_level(spdlog::level::trace);
    return logger;
  }
  std::optional<std::string> read_file(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  int download(const std::string& url, const std::string& path, bool secure) override {
    downloads.push_back({url, path, secure});
    auto it = answers.find(url);
    if (it == answers.end()) return -1;
    files[path] = it->second;
    return 0;
  }
  std::string file_sha256(const std::string& path) override {
    auto it = files.find(path);
    return it == files.end() ? std::string() : "sha:" + it->second;
  }
  bool verify_signature(const std::string&) override { return signature_ok; }
  std::string system_directory() override { return system_dir; }
  int run_installer(const std::string& command) override {
    commands.push_back(command);
    return installer_code;
  }
  bool remove_file(const std::string& path) override { return files.erase(path) == 1; }

  DirStatus dir_status = DirStatus::existed;
  bool logger_ok = true;
  bool signature_ok = true;
  int installer_code = 0;
  std::string system_dir = "C:\\Windows\\system32";
  std::map<std::string, std::string> files = {};
  std::map<std::string, std::string> answers = {};
  std::vector<Download> downloads = {};
  std::vector<std::string> commands;
  std::string logger_path;

 private:
  std::ostringstream& log_;
};

struct Case {
  const char* name = "";
  std::map<std::string, std::string> files = {};    // added to (or, with an empty text, removed from) the defaults
  std::map<std::string, std::string> answers = {};  // URL -> body; a URL absent here fails to download
  bool signature_ok = true;
  int installer_code = 0;
  std::string system_dir = "C:\\Windows\\system32";
  RecoveryHost::DirStatus dir_status = RecoveryHost::DirStatus::existed;
  bool logger_ok = true;
  // expected
  int exit_code = 0;
  std::vector<Download> downloads = {};
  std::vector<std::string> logged = {};  // each line appears in the log, in this order
  bool installed = false;
  bool package_kept = false;
};

const std::string DEFAULT_CONFIG = R"({"server_proto": "https", "server_url": "inv.example", "server_port": "443"})";
const std::string MISSING = "";

std::vector<Case> cases() {
  const Download normal{Q_NORMAL, ANSWER, true}, urgent{Q_URGENT, ANSWER, true}, package{INSTALLER_URL, PACKAGE, true};
  const std::map<std::string, std::string> install = {
      {Q_NORMAL, offer(OLD_INSTALLER)}, {Q_URGENT, offer(INSTALLER_URL)}, {INSTALLER_URL, INSTALLER_BODY}};
  const std::string alt_plain = "http://alt.example:8080";
  const std::string alt_tls = "https://alt2.example";
  auto q = [](const std::string& base, bool urgent_flag) {
    return update_request_url(base, urgent_flag, "2.0.0");
  };
  return {
      {.name = "urgent build installed",
       .answers = install,
       .exit_code = 0,
       .downloads = {normal, urgent, package},
       .logged = {"[info] Starting Recovery agent 1.0.1", "[info] The API server is https://inv.example:443",
                  "[info] The version is 2.0.0", "[info] Using TLS: true",
                  "[info] Getting last  agent from " + Q_NORMAL + " to " + ANSWER,
                  "[info] Extracted \"" + OLD_INSTALLER + "\" from JSON",
                  "[info] Getting last urgent agent from " + Q_URGENT + " to " + ANSWER,
                  "[info] Found new urgent update: " + INSTALLER_URL,
                  "[info] Downloaded installer from " + INSTALLER_URL + " to " + PACKAGE},
       .installed = true,
       .package_kept = true},
      {.name = "no urgent build",
       .answers = {{Q_NORMAL, offer(OLD_INSTALLER)}, {Q_URGENT, NO_OFFER}},
       .exit_code = 0,
       .downloads = {normal, urgent},
       .logged = {"[info] Extracted \"\" from JSON", "[info] Couldn't detect an urgent update, stopping.",
                  "[info] Urgent: \nNon Urgent: " + OLD_INSTALLER,
                  "[info] We reached the url and didn't get any updates, so we stop here"}},
      {.name = "the same installer in both answers",
       .answers = {{Q_NORMAL, offer(INSTALLER_URL)}, {Q_URGENT, offer(INSTALLER_URL)}, {INSTALLER_URL, INSTALLER_BODY}},
       .exit_code = 0,
       .downloads = {normal, urgent},
       .logged = {"[info] Urgent: " + INSTALLER_URL + "\nNon Urgent: " + INSTALLER_URL,
                  "[info] We reached the url and didn't get any updates, so we stop here"}},
      {.name = "no normal offer, an urgent one",
       .answers = {{Q_NORMAL, NO_OFFER}, {Q_URGENT, offer(INSTALLER_URL)}, {INSTALLER_URL, INSTALLER_BODY}},
       .exit_code = 0,
       .downloads = {normal, urgent, package},
       .installed = true,
       .package_kept = true},
      {.name = "404 page as the answer",
       .answers = {{Q_NORMAL, "<html><body>Not Found</body></html>"}, {Q_URGENT, "<html>404</html>"}},
       .exit_code = 0,
       .downloads = {normal, urgent},
       .logged = {"[error] Caught exception when parsing JSON", "[info] Extracted \"\" from JSON",
                  "[info] We reached the url and didn't get any updates, so we stop here"}},
      {.name = "main URL down, the second alternative answers with its own TLS flag",
       .files = {{INVENTORY, R"({"alternative_urls": [")" + alt_plain + R"(", ")" + alt_tls + R"("]})"}},
       .answers = {{q(alt_tls, false), offer(OLD_INSTALLER)}, {q(alt_tls, true), offer(INSTALLER_URL)},
                   {INSTALLER_URL, INSTALLER_BODY}},
       .exit_code = 0,
       .downloads = {normal, {q(alt_plain, false), ANSWER, false}, {q(alt_tls, false), ANSWER, true},
                     {q(alt_tls, true), ANSWER, true}, package},
       .logged = {"[error] Could not download update file", "[info] Couldn't reach " + MAIN,
                  "[info] Couldn't reach " + alt_plain},
       .installed = true,
       .package_kept = true},
      {.name = "plain alternative reached: the installer is fetched without TLS",
       .files = {{INVENTORY, R"({"alternative_urls": [")" + alt_plain + R"("]})"}},
       .answers = {{q(alt_plain, false), NO_OFFER}, {q(alt_plain, true), offer(INSTALLER_URL)},
                   {INSTALLER_URL, INSTALLER_BODY}},
       .exit_code = 0,
       .downloads = {normal, {q(alt_plain, false), ANSWER, false}, {q(alt_plain, true), ANSWER, false},
                     {INSTALLER_URL, PACKAGE, false}},
       .installed = true,
       .package_kept = true},
      {.name = "urgent fetch fails: the URL is not reached",
       .answers = {{Q_NORMAL, offer(OLD_INSTALLER)}},
       .exit_code = 0,
       .downloads = {normal, urgent},
       .logged = {"[info] Couldn't reach " + MAIN, "[info] We have not reached any url, so we stop here"}},
      {.name = "missing inventory.conf leaves only the main URL",
       .files = {{INVENTORY, MISSING}},
       .exit_code = 0,
       .downloads = {normal},
       .logged = {"[error] Could not open " + INVENTORY,
                  "[info] Couldn't find inventory conf. We continue with just the config",
                  "[info] We have not reached any url, so we stop here"}},
      {.name = "inventory.conf that is not JSON",
       .files = {{INVENTORY, "{broken"}},
       .exit_code = 0,
       .downloads = {normal},
       .logged = {"[error] Caught exception when parsing JSON",
                  "[info] Couldn't find inventory conf. We continue with just the config"}},
      {.name = "alternative_urls that is not a list of texts",
       .files = {{INVENTORY, R"({"alternative_urls": ["https://a", 7]})"}},
       .exit_code = -1,
       .logged = {"[error] \"alternative_urls\" of etc\\inventory.conf holds a value that is not a text"}},
      {.name = "server_port that is a number",
       .files = {{CONFIG, R"({"server_proto": "https", "server_url": "inv.example", "server_port": 443})"}},
       .exit_code = -1,
       .logged = {"[error] \"server_port\" of etc\\config is missing or not a text"}},
      {.name = "server_proto missing",
       .files = {{CONFIG, R"({"server_url": "inv.example", "server_port": "443"})"}},
       .exit_code = -1,
       .logged = {"[error] \"server_proto\" of etc\\config is missing or not a text"}},
      {.name = "config missing",
       .files = {{CONFIG, MISSING}},
       .exit_code = -1,
       .logged = {"[error] Could not open " + CONFIG}},
      {.name = "config not JSON",
       .files = {{CONFIG, "server_proto=https"}},
       .exit_code = -1,
       .logged = {"[error] Caught exception when parsing JSON"}},
      {.name = "VERSION missing",
       .files = {{VERSION_FILE, MISSING}},
       .exit_code = -1,
       .logged = {"[error] Could not open file " + VERSION_FILE}},
      {.name = "urgent record without a hash",
       .answers = {{Q_NORMAL, NO_OFFER}, {Q_URGENT, R"({"results": [{"url": ")" + INSTALLER_URL + R"("}]})"},
                   {INSTALLER_URL, INSTALLER_BODY}},
       .exit_code = -1,
       .downloads = {normal, urgent},
       .logged = {"[error] The update answer's first record has no text \"hash\""}},
      // The regular answer only tells whether the urgent build differs from it.
      {.name = "regular record without a hash",
       .answers = {{Q_NORMAL, R"({"results": [{"version": "2.0.0", "url": ")" + OLD_INSTALLER + R"("}]})"},
                   {Q_URGENT, offer(INSTALLER_URL)}, {INSTALLER_URL, INSTALLER_BODY}},
       .exit_code = 0,
       .downloads = {normal, urgent, package},
       .logged = {"[info] Extracted \"" + OLD_INSTALLER + "\" from JSON",
                  "[info] Found new urgent update: " + INSTALLER_URL},
       .installed = true,
       .package_kept = true},
      {.name = "regular record with a url that is not text",
       .answers = {{Q_NORMAL, R"({"results": [{"url": 5, "hash": "x"}]})"}, {Q_URGENT, offer(INSTALLER_URL)},
                   {INSTALLER_URL, INSTALLER_BODY}},
       .exit_code = 0,
       .downloads = {normal, urgent, package},
       .logged = {"[info] Extracted \"\" from JSON", "[info] Found new urgent update: " + INSTALLER_URL},
       .installed = true,
       .package_kept = true},
      {.name = "the same build in both answers, neither with a hash",
       .answers = {{Q_NORMAL, R"({"results": [{"url": ")" + INSTALLER_URL + R"("}]})"},
                   {Q_URGENT, R"({"results": [{"url": ")" + INSTALLER_URL + R"("}]})"}},
       .exit_code = 0,
       .downloads = {normal, urgent},
       .logged = {"[info] We reached the url and didn't get any updates, so we stop here"}},
      {.name = "installer download fails",
       .answers = {{Q_NORMAL, NO_OFFER}, {Q_URGENT, offer(INSTALLER_URL)}},
       .exit_code = -1,
       .downloads = {normal, urgent, package},
       .logged = {"[error] Couldn't download installer"}},
      {.name = "wrong signature",
       .answers = install,
       .signature_ok = false,
       .exit_code = -1,
       .downloads = {normal, urgent, package},
       .logged = {"[error] The signature is wrong"}},
      {.name = "hash mismatch",
       .answers = {{Q_NORMAL, NO_OFFER}, {Q_URGENT, offer(INSTALLER_URL, "sha:SOMETHING-ELSE")},
                   {INSTALLER_URL, INSTALLER_BODY}},
       .exit_code = -1,
       .downloads = {normal, urgent, package},
       .logged = {"[error] Downloaded hash did not match the one in json"}},
      {.name = "an empty hash never matches",
       .answers = {{Q_NORMAL, NO_OFFER}, {Q_URGENT, offer(INSTALLER_URL, "")}, {INSTALLER_URL, ""}},
       .exit_code = -1,
       .downloads = {normal, urgent, package},
       .logged = {"[error] Downloaded hash did not match the one in json"}},
      {.name = "installer fails",
       .answers = install,
       .installer_code = 1603,
       .exit_code = -1,
       .downloads = {normal, urgent, package},
       .logged = {"[error] There was a problem installing the agent, exit_code 1603"},
       .installed = true,
       .package_kept = true},
      {.name = "installer could not run",
       .answers = install,
       .installer_code = -1,
       .exit_code = -1,
       .downloads = {normal, urgent, package},
       .logged = {"[error] There was a problem installing the agent, exit_code -1"},
       .installed = true,
       .package_kept = true},
      {.name = "no system folder to run the Windows Installer from",
       .answers = install,
       .system_dir = "",
       .exit_code = -1,
       .downloads = {normal, urgent, package},
       .logged = {"[error] Could not get the system directory to run the Windows Installer from"},
       .package_kept = true},
      {.name = "installed, restart required",
       .answers = install,
       .installer_code = 3010,
       .exit_code = 0,
       .downloads = {normal, urgent, package},
       .installed = true,
       .package_kept = true},
      {.name = "installed, restart started",
       .answers = install,
       .installer_code = 1641,
       .exit_code = 0,
       .downloads = {normal, urgent, package},
       .installed = true,
       .package_kept = true},
      {.name = "var cannot be created",
       .dir_status = RecoveryHost::DirStatus::failed,
       .exit_code = -1,
       .logged = {"[error] var directory doesnt exist"}},
      {.name = "var created now",
       .dir_status = RecoveryHost::DirStatus::created,
       .exit_code = 0,
       .downloads = {normal},
       .logged = {"[info] Creating logger at C:\\A\\var\\agent_recovery.log"}},
      {.name = "no logger",
       .logger_ok = false,
       .exit_code = -1,
       .logged = {"[info] Could not get logger, returning"}},
  };
}

class RecoveryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = spdlog::default_logger();
    console_ = std::make_shared<spdlog::logger>("console", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    console_->set_pattern("[%l] %v");
    spdlog::set_default_logger(console_);
  }
  void TearDown() override { spdlog::set_default_logger(saved_); }

  std::ostringstream log_;

 private:
  std::shared_ptr<spdlog::logger> saved_;
  std::shared_ptr<spdlog::logger> console_;
};

TEST_F(RecoveryRun, FollowsEachCase) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    log_.str("");
    FakeHost host(log_);
    host.files = {{CONFIG, DEFAULT_CONFIG}, {INVENTORY, R"({"alternative_urls": []})"}, {VERSION_FILE, "2.0.0\r\n"}};
    for (const auto& [path, text] : c.files) {
      if (text.empty()) {
        host.files.erase(path);
      } else {
        host.files[path] = text;
      }
    }
    host.answers = c.answers;
    host.signature_ok = c.signature_ok;
    host.installer_code = c.installer_code;
    host.system_dir = c.system_dir;
    host.dir_status = c.dir_status;
    host.logger_ok = c.logger_ok;

    EXPECT_EQ(run_recovery(host, APP), c.exit_code);
    EXPECT_EQ(host.downloads, c.downloads);
    std::string log = log_.str();
    std::size_t at = 0;
    for (const auto& line : c.logged) {
      auto found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nlog:\n" << log;
      if (found != std::string::npos) at = found + line.size();
    }
    if (c.installed) {
      ASSERT_EQ(host.commands.size(), 1u);
      EXPECT_EQ(host.commands[0],
                R"("C:\Windows\system32\msiexec.exe" /i "C:\A\var\agent_recovery.msi" /qn /L*v )"
                R"("C:\A\var\update-agent-emergency.log")");
    } else {
      EXPECT_TRUE(host.commands.empty());
    }
    bool downloaded_package = !c.downloads.empty() && c.downloads.back().path == PACKAGE;
    if (downloaded_package && c.answers.count(INSTALLER_URL)) {
      EXPECT_EQ(host.files.count(PACKAGE) == 1, c.package_kept);
    }
    if (c.logger_ok && c.dir_status != RecoveryHost::DirStatus::failed) {
      EXPECT_EQ(host.logger_path, "C:\\A\\var\\agent_recovery.log");
    }
  }
}

TEST_F(RecoveryRun, SecureFlagFollowsServerProtoExactly) {
  FakeHost host(log_);
  host.files = {{CONFIG, R"({"server_proto": "http", "server_url": "10.1.2.3", "server_port": "8000"})"},
                {VERSION_FILE, "3.1\n"}};
  EXPECT_EQ(run_recovery(host, APP), 0);
  ASSERT_EQ(host.downloads.size(), 1u);
  EXPECT_EQ(host.downloads[0],
            (Download{"http://10.1.2.3:8000/api/updates/?platform=windows&urgent=false&version=3.1", ANSWER, false}));
  EXPECT_NE(log_.str().find("[info] Using TLS: false"), std::string::npos);
}

}  // namespace
}  // namespace holdra::recovery
