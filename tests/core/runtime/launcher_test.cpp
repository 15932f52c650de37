// The launcher with its real task-manager thread, and with stand-in metering
// kinds, on a controllable clock.

#include "core/host/posix/stop_signals.h"
#include "core/runtime/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/inventory/inventory.h"
#include "core/keys/key_store.h"
#include "core/runtime/process_end.h"
#include "core/server/holdraapi.h"
#include "support/api_fakes.h"
#include "support/log_capture.h"
#include "support/report_fixture.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;

class NoUpdater : public AgentUpdater {
 public:
  std::optional<Clock::wall_time> recheck_for_updates_after() const override { return std::nullopt; }
  bool do_check() override { return false; }
  bool update() override { return false; }
};

struct Half : RandomSource {
  double uniform() override { return 0.5; }
};

// A home with an identifier, a report far off and a configuration that
// restarts after `timeout_to_restart` minutes.
struct LauncherFiles {
  explicit LauncherFiles(int timeout_to_restart) {
    home.write("VERSION", "2.0.0\n");
    home.write("etc/config", R"({"server_proto": "https", "server_url": "inv.test", "server_port": "443", )"
                             R"("timeout_to_restart": )" + std::to_string(timeout_to_restart) + "}");
    home.write("etc/invid.conf", R"({"invid": "0f8fad5b-d9cb-469f-a165-70867728950e", "report_counter": 4})");
    home.write("etc/inventory.conf",
               R"({"alternative_urls": [], "report_counter": 4, "query_interval": 3600, "inventory_interval": 86400})");
  }
  testing::TempDir home;
};

struct LauncherHome : LauncherFiles {
  explicit LauncherHome(int timeout_to_restart) : LauncherFiles(timeout_to_restart) {}
  LauncherParts parts(StopSignals& signals, std::function<void()> after_pass = nullptr) {
    ThreadKind task_manager{TaskManager::THREAD_NAME,
                            [this, after_pass](const ThreadStart& start) -> std::unique_ptr<ThreadWorker> {
                              return std::make_unique<TaskManager>(
                                  start.is_running, config.query_interval(), start.next_restart,
                                  TaskManagerParts{config, api, inventory, updater, scheduler, start.watchdog, clock,
                                                   random, home.path(), "2.0.0", after_pass});
                            }};
    return LauncherParts{config, clock, signals, {std::move(task_manager)}};
  }

  ManualClock clock;
  HoldraConfig config{home.path(), "2.0.0"};
  testing::ScriptedServer server{home.path(), clock};
  HoldraAPI& api = *server.api;
  testing::HeaderOnlyInventory inventory{testing::cycle_settings(home.path(), "2.0.0", config, clock, api)};
  NoUpdater updater;
  EmptyDeployScheduler scheduler;
  Half random;
};

TEST(Launcher, HardRestartsAfterTimeoutToRestartAndJoinsItsThread) {
  LauncherHome agent(1);
  ClockStopSignals signals(agent.clock);
  testing::LogCapture logs;
  Launcher launcher(agent.parts(signals), "holdra-agent");
  EXPECT_EQ(launcher.next_restart() - agent.clock.now(), 1min);
  launcher.run();
  EXPECT_FALSE(launcher.is_running());
  EXPECT_GE(agent.clock.now(), launcher.next_restart());
  const std::string text = logs.text();
  EXPECT_NE(text.find("The agent is going to hard restart."), std::string::npos);
  EXPECT_NE(text.find("Exiting the thread query-inventory-thread"), std::string::npos);
  EXPECT_EQ(text.find("The thread didnt respond."), std::string::npos);
  EXPECT_NE(text.find("Shutdown done."), std::string::npos);
}

// Waits in real time, without moving the agent's clock, until woken; after a
// minute it gives up as if a stop signal had come.
class WakeOnlySignals : public StopSignals {
 public:
  bool wait(std::chrono::milliseconds) override {
    std::unique_lock lock(mutex_);
    woken_cv_.wait_for(lock, 1min, [this] { return woken_; });
    waits_++;
    return true;
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    woken_cv_.notify_all();
  }
  void recheck() override {}
  int waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_cv_;
  bool woken_ = false;
  int waits_ = 0;
};

TEST(Launcher, AReplacedInstallationEndsTheSupervisionWaitAtOnce) {
  LauncherHome agent(1440);
  agent.home.write("VERSION", "2.1.0\n");  // replaced on disk: the first pass stops the agent
  WakeOnlySignals signals;
  testing::LogCapture logs;
  Launcher launcher(agent.parts(signals), "holdra-agent");
  launcher.run();
  EXPECT_EQ(signals.waits(), 1);
  const std::string text = logs.text();
  EXPECT_NE(text.find("An update was detected (binary version=2.0.0 <> VERSION file=2.1.0)"), std::string::npos);
  // The wait ended through wake(), not through a signal: nobody called stop().
  EXPECT_EQ(text.find("Stop triggered."), std::string::npos);
  EXPECT_NE(text.find("Shutdown done."), std::string::npos);
}

// Supervision time passes only once the task manager is stuck inside its pass,
// so that the watchdog finds a thread that is still running (not one that has
// not yet started its pass, which would end at once).
class AfterStuckSignals : public ClockStopSignals {
 public:
  AfterStuckSignals(Clock& clock, std::shared_future<void> stuck) : ClockStopSignals(clock), stuck_(std::move(stuck)) {}
  bool wait(std::chrono::milliseconds timeout) override {
    stuck_.wait_for(1min);
    return ClockStopSignals::wait(timeout);
  }

 private:
  std::shared_future<void> stuck_;
};

// A task manager that stops moving: the watchdog ends the agent without
// waiting for it, and the process ends at once with status 0, its logs written,
// without destroying what that thread still uses.
TEST(LauncherDeathTest, AThreadLeftRunningEndsTheProcessWithoutDestructors) {
  testing::TempDir scratch;
  const auto destroyed = scratch / "destroyed";
  const auto log_file = scratch / "var" / "log_MainThread";
  EXPECT_EXIT(
      {
        setup_logging(scratch / "var");
        start_thread_logging();
        struct Marker {
          std::filesystem::path path;
          ~Marker() { std::ofstream(path) << "destructor ran\n"; }
        } marker{destroyed};
        LauncherHome agent(1440);
        std::promise<void> never;
        auto stuck = never.get_future().share();
        std::promise<void> entered;
        AfterStuckSignals signals(agent.clock, entered.get_future().share());
        Launcher launcher(agent.parts(signals,
                                      [stuck, entered = &entered] {
                                        entered->set_value();
                                        stuck.wait();
                                      }),
                          "holdra-agent", 10min);
        launcher.run();
        end_process_if_threads_left(launcher.threads_left_running(), *get_logger("holdra-agent"), EXIT_SUCCESS);
        std::exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(destroyed));
  const std::string log = testing::TempDir::read_file(log_file);
  EXPECT_NE(log.find("Watchdog: The agent is not responding.."), std::string::npos) << log;
  EXPECT_NE(log.find("Threads still running: query-inventory-thread. Ending the process now"), std::string::npos)
      << log;
}

TEST(Launcher, NoThreadIsLeftAfterAJoinedStop) {
  LauncherHome agent(1);
  ClockStopSignals signals(agent.clock);
  testing::LogCapture logs;
  Launcher launcher(agent.parts(signals), "holdra-agent");
  launcher.run();
  EXPECT_EQ(launcher.threads_left_running(), std::vector<std::string>{});
  end_process_if_threads_left(launcher.threads_left_running(), *get_logger("holdra-agent"), 3);  // returns
}

TEST(ThreadWorker, AnythingThrownEndsOnlyTheThread) {
  struct Thrower : ThreadWorker {
    explicit Thrower(RunningFlag& flag) : ThreadWorker("thrower", flag) {}
    void body() override { throw 42; }  // not a std::exception
  };
  testing::LogCapture logs;
  RunningFlag running{true};
  Thrower worker(running);
  worker.start();
  ASSERT_TRUE(worker.join_for(1min));
  EXPECT_FALSE(worker.is_alive());
  EXPECT_NE(logs.text().find("ERROR - Thread error\nunknown error"), std::string::npos) << logs.text();
}

// Time stands still: a wait on this clock ends only when its condition holds,
// so the supervision moves only when something wakes it.
class StillClock : public ManualClock {
 public:
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds,
                const std::function<bool()>& done) override {
    cv.wait(lock, done);
  }
};

// What the stand-in threads did, by thread name.
class ThreadRecord {
 public:
  void started(const std::string& name) { add(starts_, name); }
  void ended(const std::string& name) { add(ends_, name); }
  int ends(const std::string& name) {
    std::lock_guard lock(mutex_);
    return count(ends_, name);
  }
  // Each waits until the count is reached; false when it still is not after a minute.
  bool wait_for_starts(const std::string& name, int n) { return wait_for(starts_, name, n); }
  bool wait_for_ends(const std::string& name, int n) { return wait_for(ends_, name, n); }

  // Until the agent stops or `own` is cleared (and poke() called after).
  void wait_while(const RunningFlag& running, const std::atomic<bool>& own) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !running || !own; });
  }
  void poke() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

 private:
  static int count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
  void add(std::vector<std::string>& names, const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      names.push_back(name);
    }
    changed_.notify_all();
  }
  bool wait_for(const std::vector<std::string>& names, const std::string& name, int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 1min, [&] { return count(names, name) >= n; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> starts_;
  std::vector<std::string> ends_;
};

// A metering producer's stand-in: it runs until the agent stops or its own
// stop flag is cleared; one made to fail ends at once.
class StandIn : public ThreadWorker {
 public:
  StandIn(std::string name, RunningFlag& is_running, ThreadRecord& record, bool fails)
      : ThreadWorker(std::move(name), is_running), record_(record), fails_(fails) {}
  void request_stop() override {
    own_running_ = false;
    record_.poke();
  }

 protected:
  void body() override {
    record_.started(name());
    if (!fails_) record_.wait_while(is_running_, own_running_);
    record_.ended(name());
  }

 private:
  ThreadRecord& record_;
  bool fails_;
  std::atomic<bool> own_running_{true};
};

struct SupervisedFiles {
  explicit SupervisedFiles(const std::string& switches) {
    home.write("etc/config", R"({"server_proto": "https", "server_url": "inv.test", "server_port": "443"})");
    home.write("etc/inventory.conf", R"({"alternative_urls": [], "report_counter": 4, "query_interval": 3600, )"
                                     R"("inventory_interval": 86400, )" + switches + "}");
  }
  testing::TempDir home;
};

// An agent with stand-in threads on a clock that stands still.
struct SupervisedAgent : SupervisedFiles {
  explicit SupervisedAgent(const std::string& switches) : SupervisedFiles(switches) {}

  // Always runs, as the task manager does.
  ThreadKind always_on(const std::string& name) {
    return ThreadKind{name, [this, name](const ThreadStart& start) -> std::unique_ptr<ThreadWorker> {
                        return std::make_unique<StandIn>(name, start.is_running, record, false);
                      }};
  }
  // A metering kind; the first `failing` threads made end at once.
  ThreadKind metering(const std::string& kind, const std::string& default_name, bool (HoldraConfig::*on)() const,
                      int failing = 0) {
    auto left = std::make_shared<int>(failing);
    return ThreadKind{kind,
                      [this, default_name, left](const ThreadStart& start) -> std::unique_ptr<ThreadWorker> {
                        const bool fails = *left > 0;
                        if (fails) --*left;
                        return std::make_unique<StandIn>(start.name.empty() ? default_name : start.name,
                                                         start.is_running, record, fails);
                      },
                      [on](const HoldraConfig& config) { return (config.*on)(); }};
  }
  LauncherParts parts(std::vector<ThreadKind> kinds) { return LauncherParts{config, clock, signals, std::move(kinds)}; }

  HoldraConfig config{home.path(), "2.0.0"};
  StillClock clock;
  ClockStopSignals signals{clock};
  ThreadRecord record;
};

// run() on a thread of its own, once the agent's first thread has started;
// the agent is stopped and the thread joined at the end of the scope.
class RunInBackground {
 public:
  RunInBackground(Launcher& launcher, ThreadRecord& record, const std::string& first_thread)
      : launcher_(launcher), record_(record), thread_([&launcher] { launcher.run(); }) {
    started_ = record.wait_for_starts(first_thread, 1);
  }
  ~RunInBackground() {
    launcher_.stop();
    record_.poke();
    thread_.join();
  }
  bool started() const { return started_; }

 private:
  Launcher& launcher_;
  ThreadRecord& record_;
  std::thread thread_;
  bool started_ = false;
};

int occurrences(const std::string& text, const std::string& line) {
  int n = 0;
  for (auto pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
  return n;
}

TEST(LauncherSupervision, SwitchesStartAndStopTheirKindsAtOnce) {
  SupervisedAgent agent(R"("metering_enabled": true, "resource_metering_enabled": false)");
  testing::LogCapture logs;
  Launcher launcher(agent.parts({agent.always_on("worker"),
                                 agent.metering("software", "software-metering", &HoldraConfig::metering_enabled),
                                 agent.metering("resources", "resource-metering",
                                                &HoldraConfig::resource_metering_enabled)}),
                    "holdra-agent");
  {
    RunInBackground running(launcher, agent.record, "worker");
    ASSERT_TRUE(running.started());
    ASSERT_TRUE(agent.record.wait_for_starts("software-metering-thread", 1));

    agent.config.set_metering(true, true);  // as an inventory answer does
    ASSERT_TRUE(agent.record.wait_for_starts("resource-metering", 1));
    agent.config.set_metering(true, false);
    ASSERT_TRUE(agent.record.wait_for_ends("resource-metering", 1));
    EXPECT_EQ(agent.record.ends("worker"), 0);  // stopped alone, by its own flag
    agent.config.set_metering(true, true);
    ASSERT_TRUE(agent.record.wait_for_starts("resource-metering", 2));
  }
  // Time never moved: every check after the start came from a switch change.
  EXPECT_TRUE(agent.clock.sleeps().empty());
  const std::string text = logs.text();
  EXPECT_EQ(occurrences(text, "Metering(software) enabled? true"), 1);
  EXPECT_EQ(occurrences(text, "Metering(resources) enabled? false"), 1);
  EXPECT_EQ(occurrences(text, "Metering(worker)"), 0);
  EXPECT_EQ(occurrences(text, "Creating resources metering thread"), 2);
  EXPECT_EQ(occurrences(text, "Killing resources metering thread"), 1);
  EXPECT_EQ(occurrences(text, "Creating software metering thread"), 0);
  // The stopped thread left the list: the worker, software and the second resource thread remain.
  EXPECT_EQ(occurrences(text, "Joining to 3 threads"), 1);
  EXPECT_EQ(occurrences(text, "Joining to thread resource-metering"), 1);
}

TEST(LauncherSupervision, AMeteringThreadThatDiedIsReplacedUnderItsDefaultName) {
  SupervisedAgent agent(R"("metering_enabled": true)");
  testing::LogCapture logs;
  Launcher launcher(
      agent.parts({agent.always_on("worker"),
                   agent.metering("software", "software-metering", &HoldraConfig::metering_enabled, 1)}),
      "holdra-agent");
  {
    RunInBackground running(launcher, agent.record, "worker");
    ASSERT_TRUE(running.started());
    ASSERT_TRUE(agent.record.wait_for_starts("software-metering", 1));
    EXPECT_EQ(agent.record.ends("software-metering-thread"), 1);
  }
  EXPECT_TRUE(agent.clock.sleeps().empty());  // the thread's end woke the supervision
  const std::string text = logs.text();
  EXPECT_EQ(occurrences(text, "Creating software metering thread"), 1);
  EXPECT_EQ(occurrences(text, "Joining to 2 threads"), 1);
  EXPECT_EQ(occurrences(text, "Joining to thread software-metering-thread"), 0);
  EXPECT_EQ(occurrences(text, "Joining to thread software-metering\n"), 1);
}

TEST(ClockStopSignals, ARecheckEndsOneWaitAndAWakeEndsEveryWait) {
  ManualClock clock;
  ClockStopSignals signals(clock);
  signals.recheck();
  EXPECT_FALSE(signals.wait(60s));  // at once
  EXPECT_FALSE(signals.wait(60s));  // the whole minute
  signals.wake();
  EXPECT_TRUE(signals.wait(60s));
  EXPECT_TRUE(signals.wait(60s));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{60s}));
}

TEST(RunningFlag, APauseEndsWhenAnotherThreadClearsTheFlag) {
  RunningFlag flag(true);
  std::thread stopper([&flag] {
    std::this_thread::sleep_for(50ms);
    flag.clear();
  });
  EXPECT_FALSE(flag.pause(real_clock(), 24h));  // hangs the test if the clear does not end the pause
  stopper.join();
  EXPECT_FALSE(flag.pause(real_clock(), 24h));  // already clear: returns at once
}

TEST(PosixStopSignals, WakeEndsAWaitAndPendingSignalsAreTakenOnDestruction) {
  {
    PosixStopSignals signals({SIGTERM});
    std::thread waker([&signals] {
      std::this_thread::sleep_for(50ms);
      signals.wake();
    });
    EXPECT_TRUE(signals.wait(24h));
    waker.join();
    EXPECT_FALSE(signals.wait(1ms));
    signals.wake();  // left pending: without the clean-up it would kill the test when the mask comes back
    kill(getpid(), SIGTERM);
  }
  SUCCEED();
}

TEST(PosixStopSignals, ARecheckEndsAWaitWithoutAStop) {
  {
    PosixStopSignals signals({SIGTERM});
    std::thread checker([&signals] { signals.recheck(); });
    EXPECT_FALSE(signals.wait(24h));  // hangs the test if the re-check does not end the wait
    checker.join();
    signals.recheck();  // left pending: taken on destruction as well
  }
  SUCCEED();
}

}  // namespace
}  // namespace holdra
