#include "core/deploy/deploy_action.h"

#include <zip.h>

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/base/digest.h"
#include "core/base/json_file.h"
#include "core/base/process.h"
#include "core/base/time_utils.h"
#include "core/deploy/deploy_scheduler.h"
#include "support/api_fakes.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FixedIdentity;
using testing::Outcome;

TEST(DeployArchive, EntryNames) {
  struct Case {
    const char* name;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"main.py", true},           {"pkg/__init__.py", true}, {"pkg/", true},         {"a..b.py", true},
      {"../main.py", false},       {"pkg/../../x", false},    {"/etc/passwd", false}, {"C:/x.py", false},
      {"pkg\\..\\x.py", false},    {"..", false},             {"", false},            {"pkg/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_entry_name(c.name), c.safe) << c.name;
}

// A zip with the given entries; a link when `link_target` is set.
void make_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& files,
              const std::string& link_name = "", const std::string& link_target = "") {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, content] : files) {
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_RAW), 0) << name;
  }
  if (!link_name.empty()) {
    zip_source_t* source = zip_source_buffer(zip, link_target.data(), link_target.size(), 0);
    const zip_int64_t index = zip_file_add(zip, link_name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0);
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  ASSERT_EQ(zip_close(zip), 0);
}

TEST(DeployArchive, UnpacksPlainEntriesAndFolders) {
  testing::TempDir dir;
  make_zip(dir / "a.zip", {{"main.py", "M"}, {"pkg/__init__.py", "I"}, {"pkg/inner.py", "N"}});
  unpack_action_archive(dir / "a.zip", dir / "out");
  EXPECT_EQ(dir.read("out/main.py"), "M");
  EXPECT_EQ(dir.read("out/pkg/inner.py"), "N");
}

TEST(DeployArchive, AnUnsafeEntryRefusesTheWholeArchive) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string link;
  };
  const std::vector<Case> cases = {
      {"climbs out", {{"main.py", "M"}, {"../escaped.py", "X"}}, ""},
      {"climbs out of a folder", {{"main.py", "M"}, {"pkg/../../escaped.py", "X"}}, ""},
      {"absolute", {{"main.py", "M"}, {"/tmp/escaped.py", "X"}}, ""},
      {"a link", {{"main.py", "M"}}, "helper.py"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    make_zip(dir / "a.zip", c.files, c.link, "/etc/passwd");
    EXPECT_THROW(unpack_action_archive(dir / "a.zip", dir / "out/inner"), UnsafeArchiveError) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "out/inner/main.py")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "out/escaped.py")) << c.what;
  }
}

TEST(DeployReportTime, SecondsAndMicroseconds) {
  const auto base = format_str_to_datetime("20240501-134510");
  EXPECT_EQ(deploy_report_time(base), "2024-05-01 13:45:10");
  EXPECT_EQ(deploy_report_time(base + 42us), "2024-05-01 13:45:10.000042");
  EXPECT_EQ(deploy_report_time(base + 250ms), "2024-05-01 13:45:10.250000");
}

TEST(ActionStates, TextsAndSets) {
  EXPECT_EQ(action_state_text(AGENT_EXTERNAL_FAIL), "EXTERNAL FAIL");
  EXPECT_EQ(action_state_text(SERVER_ACTION_TIMEOUT), "SERVER ACTION TIMEOUT");
  EXPECT_EQ(action_state_text(42), "UNKNOWN");
  EXPECT_TRUE(is_failed_state(SERVER_ACTION_TIMEOUT));
  EXPECT_FALSE(is_finished_state(SERVER_ACTION_TIMEOUT));
  EXPECT_TRUE(is_starting_state(AGENT_READY));
}

class DeployActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("VERSION", "1.2.3\n");
    dir.write("etc/invid.conf", R"({"invid": "u-1", "report_counter": 3})");
    auto fake = std::make_unique<FakeConnection>();
    connection = fake.get();
    HoldraApiEnvironment env;
    env.app_path = dir.path();
    env.clock = &clock;
    env.key_store = std::make_shared<KeyStore>(dir.path(), clock);
    env.identity = std::make_shared<FixedIdentity>();
    api = std::make_unique<HoldraAPI>(std::move(fake), false, false, env);
    context = std::make_unique<DeployContext>(DeployContext{dir.path(), *api, clock, host_command_runner()});
  }

  json record(int id, int order = 1, int behavior = ACTION_STOP_IF_ERROR) {
    return {{"agent_uuid", "u-1"},      {"file_to_download", "http://main.test:8000/download/a.bin"},
            {"device_plan_execution", 3}, {"package_execution", {{"id", 5}}},
            {"id", id},                 {"order", order},
            {"behavior", behavior},     {"action_name", "install"}};
  }

  std::string patch_path(int id) { return "/api/software-deployment/agent-actions/" + std::to_string(id) + "/"; }

  testing::TempDir dir;
  ManualClock clock{format_str_to_datetime("20240501-100000")};
  FakeConnection* connection = nullptr;
  std::unique_ptr<HoldraAPI> api;
  std::unique_ptr<DeployContext> context;
};

TEST_F(DeployActionTest, NamesAndStateFile) {
  DeployAction action(record(9), *context);
  EXPECT_EQ(action.get_action_unique_name(), "3_5_9");
  EXPECT_EQ(action.get_action_readable_name(), "3_5_9 (Action: 'install')");
  action.notify(AGENT_READY);
  const auto saved = read_json_file(dir / "var/action_3_5_9.json", false, true);
  ASSERT_TRUE(saved);
  std::vector<std::string> keys;
  for (const auto& [key, value] : saved->items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 25u);
  EXPECT_EQ((*saved)["status"], AGENT_READY);
  EXPECT_EQ((*saved)["server_updated"], true);
  EXPECT_EQ((*saved)["last_updated"], "20240501-100000");
  EXPECT_TRUE(std::filesystem::exists(dir / "var/action_3_5_9.json.bkp"));
}

TEST_F(DeployActionTest, IdsThatWouldNameOtherFilesAreRefused) {
  for (const json& id : {json("../../etc/x"), json("a/b"), json(""), json::object()}) {
    json data = record(1);
    data["id"] = id;
    EXPECT_THROW(DeployAction(data, *context), HoldraError) << id.dump();
  }
}

TEST_F(DeployActionTest, A409EndsTheActionAsServerTimeout) {
  connection->script(patch_path(9), {Outcome::answer(409)});
  DeployAction action(record(9), *context);
  action.notify(AGENT_RUNNING);
  EXPECT_EQ(action.status(), SERVER_ACTION_TIMEOUT);
  EXPECT_FALSE(action.should_continue_after());
}

TEST_F(DeployActionTest, EightFailedReportsStopTheRetriesAndAStateChangeRestartsTheCount) {
  connection->script(patch_path(9), {Outcome::answer(500)});
  DeployAction action(record(9), *context);
  for (int i = 1; i <= 7; ++i) {
    action.notify(AGENT_READY);
    EXPECT_EQ(action.data()["notification_attempts"], i);
    EXPECT_EQ(action.data()["server_updated"], false);
  }
  action.notify(AGENT_READY);
  EXPECT_EQ(action.data()["notification_attempts"], 8);
  EXPECT_EQ(action.data()["server_updated"], true);
  action.notify(AGENT_RUNNING);
  EXPECT_EQ(action.data()["notification_attempts"], 1);
  EXPECT_EQ(action.data()["server_updated"], false);
}

TEST_F(DeployActionTest, ReportsCarryStartAndFinishTimes) {
  DeployAction action(record(9), *context);
  action.notify(AGENT_READY);
  action.notify(AGENT_RUNNING);
  clock.advance(90s);
  action.notify(AGENT_SUCCESS);
  const auto reports = connection->requests_to(patch_path(9));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_FALSE(reports[0].json_body->contains("start_date"));
  EXPECT_EQ((*reports[1].json_body)["start_date"], "2024-05-01 10:00:00");
  EXPECT_EQ((*reports[2].json_body)["finish_date"], "2024-05-01 10:01:30");
  EXPECT_EQ((*reports[2].json_body)["agent_status"], AGENT_SUCCESS);
}

TEST_F(DeployActionTest, ARunningActionFoundAfterARestartFailsWithCode3) {
  {
    DeployAction action(record(9), *context);
    action.notify(AGENT_READY);
    action.notify(AGENT_RUNNING);
  }
  clock.advance(2h);
  auto loaded = DeployAction::load_old_actions(*context);
  ASSERT_EQ(loaded.size(), 1u);
  loaded[0]->manage_reload(true);
  EXPECT_EQ(loaded[0]->status(), AGENT_EXTERNAL_FAIL);
  const auto last = connection->requests_to(patch_path(9)).back();
  EXPECT_EQ((*last.json_body)["external_fail_code"], AGENT_EXTERNAL_FAIL_BY_REBOOT);
  EXPECT_EQ((*last.json_body)["message"],
            "Aborted: communication with computer lost after 20240501-100000. Computer may have restarted, or "
            "process may have been terminated.");
}

TEST_F(DeployActionTest, FinishedStateFilesGoAfterADay) {
  {
    DeployAction action(record(9), *context);
    action.notify(AGENT_READY);
    action.notify(AGENT_RUNNING);
    action.notify(AGENT_FAIL);
  }
  clock.advance(23h);
  DeployAction::load_old_actions(*context)[0]->manage_reload(true);
  EXPECT_TRUE(std::filesystem::exists(dir / "var/action_3_5_9.json"));
  clock.advance(1h);
  DeployAction::load_old_actions(*context)[0]->manage_reload(true);
  EXPECT_FALSE(std::filesystem::exists(dir / "var/action_3_5_9.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "var/action_3_5_9.json.bkp"));
}

// The archive is deleted and overwritten: its path comes from the ids alone,
// never from the server's record.
TEST_F(DeployActionTest, TheArchivePathComesFromTheIdsNotFromTheRecord) {
  const auto outside = dir / "outside" / "victim";
  dir.write("outside/victim", "not the agent's");
  const auto derived = context->temp_folder() / "action_3_5_9.zip";
  for (const json& named : {json(outside.string()), json("../../outside/victim"), json(derived.string()),
                            json(nullptr), json(42)}) {
    SCOPED_TRACE(named.dump());
    json data = record(9);
    data["local_path"] = named;
    DeployAction action(data, *context);
    EXPECT_EQ(action.local_path(), derived);
    action.notify_incorrect_hash_error();  // deletes the archive
    EXPECT_EQ(testing::TempDir::read_file(outside), "not the agent's");
    const auto saved = read_json_file(dir / "var/action_3_5_9.json", false, true);
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["local_path"], derived.string());  // still in the file, for whoever reads it
  }
}

// A saved action whose archive path is not the one its ids give was not
// written by this agent: it is not loaded, and what it names is left alone.
TEST_F(DeployActionTest, ASavedActionNamingAnotherArchiveIsNotLoaded) {
  struct Case {
    json local_path;
    bool loaded;
  };
  const auto outside = dir / "outside" / "victim";
  const auto derived = context->temp_folder() / "action_3_5_9.zip";
  const Case cases[] = {
      {derived.string(), true},
      {nullptr, true},
      {outside.string(), false},
      {(context->temp_folder() / "action_3_5_8.zip").string(), false},
      {(context->temp_folder() / ".." / "deployment_temp" / "action_3_5_9.zip").string(), false},
      {"action_3_5_9.zip", false},
      {"", false},
      {42, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_path.dump());
    dir.write("outside/victim", "not the agent's");
    json saved = record(9);
    saved["status"] = AGENT_SUCCESS;
    saved["server_updated"] = true;
    saved["finish_date_saved"] = "20240420-100000";  // finished long ago: its cleanup is due
    saved["local_path"] = c.local_path;
    dir.write("var/action_3_5_9.json", saved.dump());
    std::filesystem::remove(dir / "var/action_3_5_9.json.bkp");
    if (c.loaded) {
      EXPECT_NO_THROW(DeployAction::load_from_disk(dir / "var/action_3_5_9.json", *context));
    } else {
      EXPECT_THROW(DeployAction::load_from_disk(dir / "var/action_3_5_9.json", *context), DamagedActionStateError);
    }
    auto all = DeployAction::load_old_actions(*context);
    ASSERT_EQ(all.size(), c.loaded ? 1u : 0u);
    for (auto& action : all) action->manage_reload(true);
    EXPECT_EQ(testing::TempDir::read_file(outside), "not the agent's");
    // A damaged record stays as it is for someone to look at; a sound one was cleaned up.
    EXPECT_EQ(std::filesystem::exists(dir / "var/action_3_5_9.json"), !c.loaded);
  }
}

// Which saved READY actions run, by the state of the one before them.
TEST_F(DeployActionTest, OnDiskActionsFollowTheirPredecessor) {
  struct Case {
    const char* what;
    int before_state;  // -1: no action before
    int before_behavior;
    const char* expected;  // run, stop, wait, skip
  };
  const std::vector<Case> cases = {
      {"after success", AGENT_SUCCESS, ACTION_STOP_IF_ERROR, "run"},
      {"after a failure that stops", AGENT_FAIL, ACTION_STOP_IF_ERROR, "stop"},
      {"after a failure that continues", AGENT_FAIL, ACTION_CONTINUE_IF_ERROR, "run"},
      {"after an external failure that continues", AGENT_EXTERNAL_FAIL, ACTION_CONTINUE_IF_ERROR, "run"},
      {"after a server time-out that continues", SERVER_ACTION_TIMEOUT, ACTION_CONTINUE_IF_ERROR, "run"},
      {"after a running one", AGENT_RUNNING, ACTION_CONTINUE_IF_ERROR, "stop"},
      {"after a ready one", AGENT_READY, ACTION_STOP_IF_ERROR, "wait"},
      {"without one", -1, 0, "wait"},
  };
  for (const auto& c : cases) {
    ActionList all;
    if (c.before_state >= 0) {
      all.push_back(std::make_unique<DeployAction>(record(1, 1, c.before_behavior), *context));
      all.back()->set_status_locally(c.before_state);
    }
    all.push_back(std::make_unique<DeployAction>(record(2, 2), *context));
    all.back()->set_status_locally(AGENT_READY);
    const auto [run, stop] = ActionGetter::get_on_disk_actions_to_execute(all, {all.back().get()});
    const std::string got = !run.empty() ? "run" : !stop.empty() ? "stop" : "wait";
    EXPECT_EQ(got, c.expected) << c.what;
  }
  ActionList first;
  first.push_back(std::make_unique<DeployAction>(record(1, 1), *context));
  EXPECT_EQ(ActionGetter::get_on_disk_actions_to_execute(first, {first[0].get()}).first.size(), 1u);
}

// The whole run of one action, its archive laid where a download would put it.
class ActionRunTest : public DeployActionTest {
 protected:
  void SetUp() override {
    DeployActionTest::SetUp();
    api->key_store().set_secret_key("unit-test-secret", false, false);
  }

  std::string token(const std::string& text) { return api->key_store().generate_token_with_key(text); }

  // An action whose archive holds these modules (encrypted) and raw entries.
  std::unique_ptr<DeployAction> action_with(int id, const std::vector<std::pair<std::string, std::string>>& modules,
                                            const std::string& link_name = "") {
    auto action = std::make_unique<DeployAction>(record(id, id), *context);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [name, source] : modules) files.emplace_back(name, token(source));
    const auto plain = dir / "plain.zip";
    make_zip(plain, files, link_name, "/etc/passwd");
    const std::string encrypted = token(testing::TempDir::read_file(plain));
    std::filesystem::create_directories(action->local_path().parent_path());
    std::ofstream(action->local_path(), std::ios::binary) << encrypted;
    json data = action->data();
    data["hash"] = token(sha256_hex(encrypted));
    return std::make_unique<DeployAction>(data, *context);
  }

  static std::string runner(const std::string& body, const std::string& header = "") {
    return header + "class ServerActionRunner:\n    def __init__(self, deployment_api):\n        self.api = deployment_api\n"
                    "    def run(self):\n        " + body + "\n";
  }

  json last_report(int id) { return *connection->requests_to(patch_path(id)).back().json_body; }
};

TEST_F(ActionRunTest, RunsTheScriptAndReportsItsOutcome) {
  auto action = action_with(1, {{"main.py", runner("return 0, helper.TEXT + self.api.action.action_name, '', 0",
                                                   "import helper\n")},
                                {"helper.py", "TEXT = 'from the helper: '\n"}});
  ASSERT_TRUE(action->prepare_to_be_run());
  action->run();
  EXPECT_EQ(action->status(), AGENT_SUCCESS);
  EXPECT_EQ(last_report(1)["stdout"], "from the helper: install");
}

TEST_F(ActionRunTest, TheAgentSideTimeLimitFailsTheActionWithCode1) {
  context->script_time_limit = 300ms;
  auto action = action_with(1, {{"main.py", runner("while True: pass")}});
  ASSERT_TRUE(action->prepare_to_be_run());
  action->run();
  EXPECT_EQ(action->status(), AGENT_EXTERNAL_FAIL);
  EXPECT_EQ(last_report(1)["external_fail_code"], AGENT_EXTERNAL_FAIL_BY_TIMEOUT);
  EXPECT_EQ(last_report(1)["message"], "Aborted: timeout exceeded at 20240501-100000");
}

TEST_F(ActionRunTest, AnArchiveWithALinkIsRefusedAndNothingRuns) {
  auto action = action_with(1, {{"main.py", runner("open('ran', 'w'); return 0, '', '', 0")}}, "helper.py");
  ASSERT_TRUE(action->prepare_to_be_run());
  action->run();
  EXPECT_EQ(action->status(), AGENT_EXTERNAL_FAIL);
  EXPECT_EQ(last_report(1)["external_fail_code"], AGENT_EXTERNAL_FAIL_BY_HASH_ERROR);
  EXPECT_FALSE(std::filesystem::exists(context->temp_folder() / "main.py"));
  EXPECT_FALSE(std::filesystem::exists(action->local_path()));
}

TEST_F(ActionRunTest, AHashThatDoesNotMatchIsReportedAndTheArchiveDeleted) {
  auto action = action_with(1, {{"main.py", runner("return 0, '', '', 0")}});
  std::ofstream(action->local_path(), std::ios::app) << "tampered";
  EXPECT_FALSE(action->prepare_to_be_run());
  EXPECT_EQ(last_report(1)["message"], "Aborted: hash received is inconsistent");
  EXPECT_FALSE(std::filesystem::exists(action->local_path()));
}

TEST_F(ActionRunTest, EarlierUnpackedHelpersAreGoneForTheNextAction) {
  auto first = action_with(1, {{"main.py", runner("return 0, '', '', 0")}, {"leftover.py", "X = 1\n"}});
  ASSERT_TRUE(first->prepare_to_be_run());
  first->run();
  auto second = action_with(2, {{"main.py", runner("import leftover\n        return 0, '', '', 0")}});
  ASSERT_TRUE(second->prepare_to_be_run());
  second->run();
  EXPECT_EQ(second->status(), AGENT_EXTERNAL_FAIL);
  EXPECT_NE(last_report(2)["stderr"].get<std::string>().find("ModuleNotFoundError"), std::string::npos);
}

// A command that takes the time it names ("install <seconds>") on the test's
// clock, noting whether the watchdog found the agent hung by its end.
class TimedCommands : public CommandRunner {
 public:
  TimedCommands(ManualClock& clock, const WatchDog& watchdog) : clock_(clock), watchdog_(watchdog) {}
  CommandResult run(const std::vector<std::string>& args) override {
    clock_.advance(std::chrono::seconds{std::stoll(args.at(1))});
    hung = hung || watchdog_.is_hang();
    CommandResult result;
    result.exit_code = 0;
    return result;
  }
  CommandResult run_shell(const std::string&) override { return {}; }
  bool hung = false;

 private:
  ManualClock& clock_;
  const WatchDog& watchdog_;
};

// A deployment pass tells its progress after each long step, so that the
// watchdog sees several long actions in a row as the work they are, while a
// step that outlasts the threshold is still a hang.
TEST_F(ActionRunTest, APassOfSeveralLongActionsKeepsTheWatchdogFedAndAStepThatNeverEndsDoesNot) {
  struct Case {
    std::vector<int> script_seconds;  // the install each action's script runs
    bool hung;
  };
  const Case cases[] = {
      {{3 * 3600 + 3000, 3 * 3600 + 3000, 3 * 3600 + 3000, 3 * 3600 + 3000}, false},
      {{3600, 4 * 3600 + 1, 3600}, true},
  };
  for (const auto& c : cases) {
    WatchDog dog(clock);
    TimedCommands commands(clock, dog);
    context = std::make_unique<DeployContext>(DeployContext{dir.path(), *api, clock, commands});
    context->progress = [&dog] { dog.heartbeat(); };
    std::vector<std::unique_ptr<DeployAction>> actions;
    for (std::size_t i = 0; i < c.script_seconds.size(); ++i) {
      const int id = static_cast<int>(i) + 1;
      actions.push_back(action_with(id, {{"main.py", runner("return self.api.command_runner.run_command(['install', '" +
                                                          std::to_string(c.script_seconds[i]) + "'])[0], '', '', 0")}}));
    }
    Package package(std::move(actions));
    ASSERT_TRUE(package.prepare_actions());
    package.run_actions(nullptr);
    for (const auto& action : package.actions()) EXPECT_EQ(action->status(), AGENT_SUCCESS);
    EXPECT_EQ(commands.hung, c.hung);
  }
}

}  // namespace
}  // namespace holdra
