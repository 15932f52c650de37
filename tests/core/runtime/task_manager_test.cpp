// The task manager's passes on a controllable clock, over a scripted server
// connection, a counting report cycle and a scripted updater.

#include "core/runtime/task_manager.h"

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/inventory/inventory.h"
#include "core/keys/key_store.h"
#include "core/server/holdraapi.h"
#include "support/api_fakes.h"
#include "support/log_capture.h"
#include "support/report_fixture.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::Outcome;

constexpr const char* UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ScriptedUpdater : public AgentUpdater {
 public:
  std::optional<Clock::wall_time> recheck_for_updates_after() const override { return recheck; }
  bool do_check() override {
    ++checks;
    return offered;
  }
  bool update() override { return installs; }
  std::optional<Clock::wall_time> recheck;
  bool offered = false;
  bool installs = false;
  int checks = 0;
};

class CountingScheduler : public DeploymentScheduler {
 public:
  void run(bool, const std::function<void()>&) override { ++runs; }
  int runs = 0;
};

class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { install(std::nullopt); }

  // Without `report_counter` the inventory configuration is missing: the counter was lost.
  void install(const std::optional<std::string>& invid, std::optional<int> report_counter = 0) {
    home.write("VERSION", "2.0.0\n");
    home.write("etc/config", R"({"server_proto": "https", "server_url": "inv.test", "server_port": "443"})");
    if (invid)
      home.write("etc/invid.conf", R"({"invid": ")" + *invid + R"(", "report_counter": )" +
                                       std::to_string(report_counter.value_or(0)) + "}");
    if (report_counter) {
      home.write("etc/inventory.conf", R"({"alternative_urls": [], "report_counter": )" +
                                           std::to_string(*report_counter) +
                                           R"(, "query_interval": 7200, "inventory_interval": 86400})");
    } else {
      for (const char* name : {"etc/inventory.conf", "etc/inventory.conf.bkp"}) std::filesystem::remove(home / name);
    }
    reload();
  }

  // Everything made anew from the files as they are.
  void reload() {
    config = std::make_unique<HoldraConfig>(home.path(), "2.0.0");
    server = std::make_unique<testing::ScriptedServer>(home.path(), clock, urls);
    connection = server->connection;
    inventory = std::make_unique<testing::HeaderOnlyInventory>(
        testing::cycle_settings(home.path(), "2.0.0", *config, clock, *server->api));
    watchdog = std::make_unique<WatchDog>(clock);
    restart_manager();
  }

  // A task manager as a new process makes it: it reads the stored report times.
  void restart_manager() {
    manager = std::make_unique<TaskManager>(
        running, 7200, clock.now() + 24h,
        TaskManagerParts{*config, *server->api, *inventory, updater, scheduler, *watchdog, clock, random, home.path(),
                         "2.0.0", nullptr, [this] { ++accepted_reports; }});
  }

  struct Half : RandomSource {
    double uniform() override { return 0.5; }
  } random;
  // The server's addresses, over verified HTTPS unless a test says otherwise.
  std::vector<std::string> urls = {"https://main.test", "https://alt.test"};
  testing::TempDir home;
  ManualClock clock;
  RunningFlag running{true};
  ScriptedUpdater updater;
  CountingScheduler scheduler;
  std::unique_ptr<HoldraConfig> config;
  std::unique_ptr<testing::ScriptedServer> server;
  FakeConnection* connection = nullptr;
  std::unique_ptr<testing::HeaderOnlyInventory> inventory;
  std::unique_ptr<WatchDog> watchdog;
  std::unique_ptr<TaskManager> manager;
  int accepted_reports = 0;
};

TEST_F(TaskManagerTest, IdentifierRequestsBackOffFromTwentyMinutesToFourHours) {
  connection->script("/api/agent/", {Outcome::answer(500)});
  const auto start = clock.now();
  std::vector<long long> asked_at;  // minutes after start
  for (int minute = 0; minute <= 1000; ++minute) {
    const int before = manager->invid_requests();
    manager->verify_invid_exists();
    if (manager->invid_requests() != before)
      asked_at.push_back(std::chrono::duration_cast<std::chrono::minutes>(clock.now() - start).count());
    clock.advance(1min);
  }
  EXPECT_EQ(asked_at, (std::vector<long long>{0, 20, 60, 140, 300, 540, 780}));
}

TEST_F(TaskManagerTest, AMalformedIdentifierIsReplaced) {
  install("1234");
  connection->script("/api/agent/", {Outcome::answer(201, {{"uuid", UUID}, {"report_counter", 0}})});
  EXPECT_TRUE(manager->verify_invid_exists());
  EXPECT_EQ(config->invid(), UUID);
  EXPECT_EQ(connection->requests_to("/api/agent/").size(), 1u);
}

TEST_F(TaskManagerTest, AFreshInstallReportsInItsFirstPass) {
  connection->script("/api/agent/", {Outcome::answer(201, {{"uuid", UUID}, {"report_counter", 0}})});
  connection->script("/api/inventory/", {Outcome::answer(200, json::object())});
  manager->run_pass();
  EXPECT_EQ(config->invid(), UUID);
  EXPECT_EQ(connection->requests_to("/api/inventory/").size(), 1u);
  EXPECT_EQ(updater.checks, 1);
}

TEST_F(TaskManagerTest, OnlyAnAcceptedReportRunsTheReportAcceptedHook) {
  connection->script("/api/agent/", {Outcome::answer(201, {{"uuid", UUID}, {"report_counter", 0}})});
  connection->script("/api/inventory/", {Outcome::answer(400, json::array())});
  manager->run_pass();
  EXPECT_EQ(connection->requests_to("/api/inventory/").size(), 1u);
  EXPECT_EQ(accepted_reports, 0);
  connection->script("/api/inventory/", {Outcome::answer(200, json::object())});
  manager->send_inventory();
  EXPECT_EQ(connection->requests_to("/api/inventory/").size(), 2u);
  EXPECT_EQ(accepted_reports, 1);
}

TEST_F(TaskManagerTest, AWokenLaptopRedrawsItsReportInsteadOfSendingAtOnce) {
  install(UUID, 5);
  manager->timing().set_last_inventory_timestamp(clock.now() - 24h);
  config->set_next_report(clock.now() - 20min);
  restart_manager();
  EXPECT_FALSE(manager->should_send_inventory());
  const auto next = *manager->timing().get_next_inventory_timestamp();
  EXPECT_GE(next, clock.now());
  EXPECT_LE(next, clock.now() + 1800s);
}

TEST_F(TaskManagerTest, AnInstallingUpdateTakesThePlaceOfTheReport) {
  install(UUID, 5);
  config->set_next_report(clock.now() - 1min);
  restart_manager();
  ASSERT_TRUE(manager->should_send_inventory());
  updater.offered = true;
  updater.installs = true;
  manager->run_pass();
  EXPECT_EQ(updater.checks, 1);
  EXPECT_TRUE(connection->requests_to("/api/inventory/").empty());
  // The installer replaced VERSION: the next pass stops the agent.
  home.write("VERSION", "2.1.0\n");
  manager->run_pass();
  EXPECT_FALSE(running);
}

TEST_F(TaskManagerTest, AFailedReinstallResyncSkipsReportAndUpdateButNotTasksNorDeployment) {
  install(UUID, 5);
  home.write("etc/reinstall", "");
  config->set_software_deployment(true);
  config->set_next_report(clock.now() - 1min);
  restart_manager();
  connection->script("/api/agent-resync/", {Outcome::answer(500)});
  manager->run_pass();
  EXPECT_TRUE(connection->requests_to("/api/inventory/").empty());
  EXPECT_EQ(updater.checks, 0);
  EXPECT_EQ(connection->requests_to("/api/task-execution/").size(), 1u);
  EXPECT_EQ(scheduler.runs, 1);
  EXPECT_TRUE(std::filesystem::exists(home / "etc/reinstall"));
}

TEST_F(TaskManagerTest, AResyncAnswerIsTakenOnlyWhenItsChallengeHeld) {
  constexpr const char* NEW_UUID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  struct Case {
    std::string name;
    bool reinstall;  // else: the report counter was lost
    bool good_signature;
  };
  const std::vector<Case> cases = {
      {"reinstallation, challenge held", true, true},
      {"reinstallation, challenge failed", true, false},
      {"lost counter, challenge held", false, true},
      {"lost counter, challenge failed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"etc/secret_key", "etc/server_public_key", "etc/data.json"})
      std::filesystem::remove(home / name);
    install(UUID, c.reinstall ? std::optional<int>(5) : std::nullopt);
    KeyStore& keys = server->api->key_store();
    ASSERT_TRUE(keys.set_secret_key("shared-secret", false, true));
    keys.set_server_public_key(testing::server_test_key().public_pem(), false, true);
    if (c.reinstall) home.write("etc/reinstall", "");
    config->set_next_report(clock.now() + 48h);
    restart_manager();
    const std::string secret_file = home.read("etc/secret_key");
    const std::string public_file = home.read("etc/server_public_key");
    const json counter_before = config->report_counter();
    connection->script("/api/agent-resync/",
                       {Outcome::answer(200, testing::key_delivery({{"data", {{"current_uuid", NEW_UUID},
                                                                              {"current_report_counter", 9}}}},
                                                                   clock, UUID, "shared-secret", c.good_signature))});
    manager->run_pass();

    ASSERT_EQ(connection->requests_to("/api/agent-resync/").size(), 1u);
    if (c.good_signature) {
      EXPECT_EQ(config->invid(), NEW_UUID);
      EXPECT_EQ(config->report_counter(), 9);
      EXPECT_NE(home.read("etc/secret_key"), secret_file);  // re-encrypted for the new identifier
      EXPECT_EQ(keys.get_secret_key(), "shared-secret");
      EXPECT_FALSE(std::filesystem::exists(home / "etc/reinstall"));
    } else {
      EXPECT_EQ(config->invid(), UUID);
      EXPECT_EQ(config->report_counter(), counter_before);
      EXPECT_EQ(HoldraConfig(home.path(), "2.0.0").invid(), UUID);
      EXPECT_EQ(home.read("etc/secret_key"), secret_file);
      EXPECT_EQ(home.read("etc/server_public_key"), public_file);
      EXPECT_EQ(std::filesystem::exists(home / "etc/reinstall"), c.reinstall);
    }
  }
}

TEST_F(TaskManagerTest, PassesArePausedFiveMinutesAndTasksFetchedAtTheQueryInterval) {
  install(UUID, 5);
  config->set_next_report(clock.now() + 48h);
  restart_manager();
  for (int pass = 0; pass < 60; ++pass) {
    manager->run_pass();
    const auto before = clock.monotonic();
    ASSERT_TRUE(manager->handle_inactivity_interval());
    EXPECT_EQ(clock.monotonic() - before, 300s);
  }
  // 60 passes of 300 s: queries at 0, 7500 and 15000 seconds (each the first pass past 7200 s).
  EXPECT_EQ(connection->requests_to("/api/task-execution/").size(), 3u);
}

TEST_F(TaskManagerTest, AQueryIntervalStoredBeyondTheIntRangeNeverMakesABusyLoop) {
  for (const char* stored : {"4294967296", "4294967295", "18446744073709551615", "-1", "0"}) {
    SCOPED_TRACE(stored);
    install(UUID, 5);
    home.write("etc/inventory.conf", std::string(R"({"alternative_urls": [], "report_counter": 5, "query_interval": )") +
                                         stored + R"(, "inventory_interval": 86400})");
    std::filesystem::remove(home / "etc/inventory.conf.bkp");
    reload();
    const auto before = clock.monotonic();
    ASSERT_TRUE(manager->handle_inactivity_interval());
    EXPECT_EQ(clock.monotonic() - before, 300s);
  }
}

TEST_F(TaskManagerTest, TasksAreLoggedByTheirIdentifiersOnly) {
  testing::LogCapture logs;
  install(UUID, 5);
  config->set_next_report(clock.now() + 48h);
  restart_manager();
  connection->script("/api/task-execution/", {Outcome::answer(200, json::parse(R"({"results": [
      {"pk": 41, "name": "collect-printers", "url": "https://dl.test/t.py?X-Signature=c2VjcmV0",
       "params": {"password": "hunter2"}, "hash_sha256": "ab12", "signature": "c2lnbmVk"}]})"))});
  manager->run_pass();
  // The list, then the task's reports (its download fails here: no session manager).
  const auto requests = connection->requests_to("/api/task-execution/");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[3].method, "PATCH");
  EXPECT_EQ(requests[3].json_body.value_or(json())["status"], 3);
  const std::string text = logs.text();
  EXPECT_NE(text.find("pk=41 name=collect-printers"), std::string::npos) << text;
  for (const char* secret : {"hunter2", "X-Signature", "c2VjcmV0", "c2lnbmVk", "ab12"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(TaskManagerTest, TasksRunOneAfterAnotherAndAStopAbortsTheRest) {
  testing::LogCapture logs;
  install(UUID, 5);
  config->set_next_report(clock.now() + 48h);
  std::vector<json> ran;
  bool stop_after_second = false;
  auto parts = TaskManagerParts{*config, *server->api, *inventory, updater, scheduler, *watchdog, clock, random,
                                home.path(), "2.0.0"};
  parts.run_task = [&](const json& task) {
    ran.push_back(task["pk"]);
    if (stop_after_second && ran.size() == 2) running.clear();
  };
  manager = std::make_unique<TaskManager>(running, 7200, clock.now() + 24h, parts);
  const auto three = Outcome::answer(200, json::parse(R"({"results": [{"pk": 1}, {"pk": 2}, {"pk": 3}]})"));
  connection->script("/api/task-execution/", {three, three});
  manager->run_tasks();
  EXPECT_EQ(ran, (std::vector<json>{1, 2, 3}));
  EXPECT_EQ(logs.text().find("Aborting the remaining tasks..."), std::string::npos);

  ran.clear();
  stop_after_second = true;
  manager->run_tasks();
  EXPECT_EQ(ran, (std::vector<json>{1, 2}));
  EXPECT_NE(logs.text().find("Aborting the remaining tasks..."), std::string::npos);
}

TEST_F(TaskManagerTest, AMalformedTaskListIsAQueryErrorAndRunsNothing) {
  testing::LogCapture logs;
  install(UUID, 5);
  int runs = 0;
  auto parts = TaskManagerParts{*config, *server->api, *inventory, updater, scheduler, *watchdog, clock, random,
                                home.path(), "2.0.0"};
  parts.run_task = [&](const json&) { ++runs; };
  manager = std::make_unique<TaskManager>(running, 7200, clock.now() + 24h, parts);
  for (const char* body : {R"({"results": "pk"})", R"({"results": {"pk": 1}})", R"([{"pk": 1}])"}) {
    connection->script("/api/task-execution/", {Outcome::answer(200, json::parse(body))});
    manager->run_tasks();
    EXPECT_EQ(runs, 0) << body;
  }
  EXPECT_NE(logs.text().find("Query error!"), std::string::npos);
}

bool contains(const testing::LogCapture& logs, const std::string& text) {
  return logs.text().find(text) != std::string::npos;
}

// A remote task runs a module on the word of the list: the list is asked for
// and taken only over the route deployment accepts.
TEST_F(TaskManagerTest, TasksAreFetchedAndRunOnlyOverVerifiedHttpsOrWithUnsafeDeployment) {
  struct Case {
    std::vector<std::string> urls;
    bool verify;
    bool unsafe_deployment;
    bool fetched;
  };
  const Case cases[] = {
      {{"https://main.test", "https://alt.test"}, true, false, true},
      {{"http://main.test", "http://alt.test"}, true, false, false},
      {{"https://main.test"}, false, false, false},
      {{"http://main.test", "http://alt.test"}, true, true, true},
      {{"https://main.test"}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urls.front() + (c.verify ? " verified" : " unverified") +
                 (c.unsafe_deployment ? " unsafe_deployment" : ""));
    testing::LogCapture logs;
    urls = c.urls;
    install(UUID, 5);
    home.write("etc/config", std::string(R"({"server_proto": "https", "server_url": "inv.test", "server_port": "443", )") +
                                 R"("unsafe_deployment": )" + (c.unsafe_deployment ? "true" : "false") + "}");
    reload();
    connection->verify = c.verify;
    std::vector<json> ran;
    auto parts = TaskManagerParts{*config, *server->api, *inventory, updater, scheduler, *watchdog, clock, random,
                                  home.path(), "2.0.0"};
    parts.run_task = [&](const json& task) { ran.push_back(task["pk"]); };
    manager = std::make_unique<TaskManager>(running, 7200, clock.now() + 24h, parts);
    connection->script("/api/task-execution/", {Outcome::answer(200, json::parse(R"({"results": [{"pk": 1}]})"))});
    manager->run_tasks();
    EXPECT_EQ(connection->requests_to("/api/task-execution/").size(), c.fetched ? 1u : 0u);
    EXPECT_EQ(ran, c.fetched ? std::vector<json>{1} : std::vector<json>{});
    EXPECT_EQ(contains(logs, "Agent won't ask for tasks since we are running through an unsafe route!"), !c.fetched);
    // The scope ends with the request: the order of the addresses is the configured one again.
    EXPECT_EQ(server->api->active_url(), c.urls.front());
  }
}

// A list answered from a plain address after a failover is not run.
TEST_F(TaskManagerTest, AListThatCameOverAPlainAddressAfterAFailoverIsNotRun) {
  testing::LogCapture logs;
  urls = {"https://main.test", "http://alt.test"};
  install(UUID, 5);
  std::vector<json> ran;
  auto parts = TaskManagerParts{*config, *server->api, *inventory, updater, scheduler, *watchdog, clock, random,
                                home.path(), "2.0.0"};
  parts.run_task = [&](const json& task) { ran.push_back(task["pk"]); };
  manager = std::make_unique<TaskManager>(running, 7200, clock.now() + 24h, parts);
  clock.advance(1min);  // past the failover window
  connection->script("/api/task-execution/", {Outcome::answer(502), Outcome::answer(200, json::parse(R"({"results": [{"pk": 1}]})"))});
  manager->run_tasks();
  EXPECT_EQ(connection->requests_to("/api/task-execution/").size(), 2u);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(contains(logs, "Agent won't execute tasks since we are running through an unsafe route!"));
}

// The id goes into the path of the task's reports: a task whose id could
// change that path is neither run nor reported.
TEST_F(TaskManagerTest, ATaskWhoseIdIsNotPlainIsRefusedWithoutAReport) {
  struct Case {
    json pk;
    bool runs;
  };
  const Case cases[] = {
      {12, true},
      {"12", true},
      {"abc_1", true},
      {"../agent-uninstall", false},
      {"../x", false},
      {"a/b", false},
      {"%2e%2e", false},
      {"", false},
      {std::string(300, 'a'), false},
      {"t\u00e2che", false},
      {nullptr, false},
      {json::object(), false},
  };
  install(UUID, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pk.dump());
    testing::LogCapture logs;
    json task = {{"name", "t"}, {"url", "https://dl.test/t.py"}, {"hash_sha256", "ab"}, {"signature", "cd"}};
    if (!c.pk.is_null()) task["pk"] = c.pk;
    connection->requests.clear();
    connection->script("/api/task-execution/", {Outcome::answer(200, json{{"results", json::array({task})}})});
    manager = std::make_unique<TaskManager>(
        running, 7200, clock.now() + 24h,
        TaskManagerParts{*config, *server->api, *inventory, updater, scheduler, *watchdog, clock, random, home.path(),
                         "2.0.0"});
    manager->run_tasks();
    std::vector<std::string> patched;
    for (const auto& request : connection->requests)
      if (request.method == "PATCH") patched.push_back(request.url);
    if (c.runs) {
      // Pending, running, then failed (its download has no session manager here).
      ASSERT_EQ(patched.size(), 3u);
      EXPECT_EQ(patched[0], "https://main.test/api/task-execution/" + (c.pk.is_string() ? c.pk.get<std::string>() : c.pk.dump()) + "/");
      EXPECT_FALSE(contains(logs, "Remote task refused"));
    } else {
      EXPECT_TRUE(patched.empty());
      EXPECT_TRUE(contains(logs, "Remote task refused: its id "));
      EXPECT_TRUE(contains(logs, "is neither an integer nor a plain identifier; it is not run and nothing is "
                                "reported for it"));
    }
  }
}

// Holds a deployment pass of `steps`, each taking its time on the clock and
// followed by a progress call, as actions' downloads, scripts and reports are.
class TimedScheduler : public DeploymentScheduler {
 public:
  TimedScheduler(ManualClock& clock, const WatchDog& watchdog) : clock_(clock), watchdog_(watchdog) {}
  void run(bool, const std::function<void()>& progress) override {
    for (const auto step : steps) {
      clock_.advance(step);
      hung = hung || watchdog_.is_hang();  // the longest the supervision can find it unfed
      if (progress) progress();
    }
  }
  std::vector<std::chrono::milliseconds> steps;
  bool hung = false;

 private:
  ManualClock& clock_;
  const WatchDog& watchdog_;
};

TEST_F(TaskManagerTest, APassOfSeveralFourHourActionsIsNoHangButAStepThatNeverEndsIs) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> deployment;  // steps of the deployment pass
    std::vector<std::chrono::milliseconds> tasks;       // one step per task
    bool hung;
  };
  // An action: its download (an hour, retried once through the active URL),
  // its report, then its script (up to 3 hours) and its report.
  const std::vector<std::chrono::milliseconds> action = {2h, 1s, 3h, 1s};
  std::vector<std::chrono::milliseconds> five_actions;
  for (int i = 0; i < 5; ++i) five_actions.insert(five_actions.end(), action.begin(), action.end());
  const Case cases[] = {
      {"five actions of 5 hours each", five_actions, {}, false},
      {"three tasks of 3 hours each, then five actions", five_actions, {3h, 3h, 3h}, false},
      {"one step that does not end for 4 hours", {1h, 4h + 1s}, {}, true},
      {"one task that does not end for 4 hours", {}, {1h, 4h + 1s}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(UUID, 5);
    config->set_next_report(clock.now() + 48h);
    config->set_software_deployment(true);
    WatchDog dog(clock);
    TimedScheduler deployment(clock, dog);
    deployment.steps = c.deployment;
    bool task_hung = false;
    std::size_t task = 0;
    auto parts = TaskManagerParts{*config, *server->api, *inventory, updater, deployment, dog, clock, random,
                                  home.path(), "2.0.0"};
    parts.run_task = [&](const json&) {
      clock.advance(c.tasks[task++]);
      task_hung = task_hung || dog.is_hang();
    };
    manager = std::make_unique<TaskManager>(running, 7200, clock.now() + 24h, parts);
    json list = json::array();
    for (std::size_t i = 0; i < c.tasks.size(); ++i) list.push_back({{"pk", i + 1}});
    connection->script("/api/task-execution/", {Outcome::answer(200, json{{"results", list}})});
    manager->run_pass();
    EXPECT_EQ(task, c.tasks.size());
    EXPECT_EQ(deployment.hung || task_hung, c.hung);
    if (!c.hung) {
      EXPECT_FALSE(dog.is_hang());
    }
  }
}

TEST(TaskIdentity, Table) {
  EXPECT_EQ(task_identity(json{{"pk", 7}, {"name", "n"}, {"params", {{"a", 1}}}}), "pk=7 name=n");
  EXPECT_EQ(task_identity(json{{"pk", "7"}}), "pk=7 name=None");
  EXPECT_EQ(task_identity(json{{"pk", json::object()}, {"name", json::array()}}), "pk=None name=None");
  EXPECT_EQ(task_identity(json("x")), "pk=None name=None");
}

TEST_F(TaskManagerTest, APauseEndsWithinASecondOfAStop) {
  install(UUID, 5);
  running.clear();
  const auto before = clock.monotonic();
  EXPECT_FALSE(manager->handle_inactivity_interval());
  EXPECT_LE(clock.monotonic() - before, 1s);
}

TEST(WatchDog, HangsWhenNotFedForFourHours) {
  ManualClock clock;
  WatchDog dog(clock);
  clock.advance(3h);
  EXPECT_FALSE(dog.is_hang());
  EXPECT_EQ(dog.time_to_hang(), 1h);
  dog.heartbeat();
  EXPECT_EQ(dog.time_to_hang(), 4h);
  clock.advance(4h + 1s);
  EXPECT_TRUE(dog.is_hang());
  EXPECT_EQ(dog.time_to_hang(), 0ms);
}

}  // namespace
}  // namespace holdra
