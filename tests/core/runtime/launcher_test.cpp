// The launcher with its real task-manager thread, on a controllable clock.

#include "core/runtime/launcher.h"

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

class NoUpdater : public AgentUpdater {
 public:
  std::optional<Clock::wall_time> recheck_for_updates_after() const override { return std::nullopt; }
  bool do_check() override { return false; }
  bool update() override { return false; }
};

struct Half : RandomSource {
  double uniform() override { return 0.5; }
};

TEST(Launcher, HardRestartsAfterTimeoutToRestartAndJoinsItsThread) {
  testing::TempDir home;
  home.write("VERSION", "2.0.0\n");
  home.write("etc/config",
             R"({"server_proto": "https", "server_url": "inv.test", "server_port": "443", "timeout_to_restart": 1})");
  home.write("etc/invid.conf", R"({"invid": "0f8fad5b-d9cb-469f-a165-70867728950e", "report_counter": 4})");
  home.write("etc/inventory.conf",
             R"({"alternative_urls": [], "report_counter": 4, "query_interval": 3600, "inventory_interval": 86400})");
  ManualClock clock;
  HoldraConfig config(home.path(), "2.0.0");
  testing::ScriptedServer server(home.path(), clock);
  HoldraAPI& api = *server.api;
  testing::HeaderOnlyInventory inventory(testing::cycle_settings(home.path(), "2.0.0", config, clock, api));
  NoUpdater updater;
  EmptyDeployScheduler scheduler;
  ClockStopSignals signals(clock);
  Half random;

  testing::LogCapture logs;
  Launcher launcher(LauncherParts{config, api, inventory, updater, scheduler, clock, signals, random, home.path(),
                                  "2.0.0"},
                    "holdra-agent");
  EXPECT_EQ(launcher.next_restart() - clock.now(), 1min);
  launcher.run();
  EXPECT_FALSE(launcher.is_running());
  EXPECT_GE(clock.now(), launcher.next_restart());
  const std::string text = logs.text();
  EXPECT_NE(text.find("The agent is going to hard restart."), std::string::npos);
  EXPECT_NE(text.find("Exiting the thread query-inventory-thread"), std::string::npos);
  EXPECT_EQ(text.find("The thread didnt respond."), std::string::npos);
  EXPECT_NE(text.find("Shutdown done."), std::string::npos);
}

}  // namespace
}  // namespace holdra
