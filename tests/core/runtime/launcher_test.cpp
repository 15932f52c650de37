// The launcher with its real task-manager thread, on a controllable clock.

#include "core/runtime/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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
  LauncherParts parts(StopSignals& signals) {
    return LauncherParts{config, api, inventory, updater, scheduler, clock, signals, random, home.path(), "2.0.0"};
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

}  // namespace
}  // namespace holdra
