#include "core/runtime/timing_strategy.h"

#include <deque>

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using std::chrono::seconds;

class FixedRandom : public RandomSource {
 public:
  explicit FixedRandom(double value) : value_(value) {}
  double uniform() override { return value_; }

 private:
  double value_;
};

struct Home {
  testing::TempDir dir;
  explicit Home(const std::string& inventory_conf) {
    dir.write("etc/config", R"({"server_proto": "https", "server_url": "inv.test", "server_port": "443"})");
    dir.write("etc/inventory.conf", inventory_conf);
  }
};

std::string inventory_conf(int interval, const std::string& extra = "") {
  return R"({"alternative_urls": [], "report_counter": 1, "query_interval": 3600, "inventory_interval": )" +
         std::to_string(interval) + extra + "}";
}

// Offsets from the base time for the draws 0 and just below 1.
struct Case {
  const char* name;
  std::string conf;
  int retries;
  bool first_report;
  bool restart;
  bool version_changed;
  bool from_now;  // the offset counts from now, not from the last report
  long long low;
  long long high;
};

TEST(InventoryTimingStrategy, NextReportTimes) {
  const std::vector<Case> cases = {
      {"first retry", inventory_conf(86400), 1, false, false, false, true, 600, 899},
      {"second retry", inventory_conf(86400), 2, false, false, false, true, 1200, 1799},
      {"third retry", inventory_conf(86400), 3, false, false, false, true, 2400, 3599},
      {"fourth retry as the third", inventory_conf(86400), 4, false, false, false, true, 2400, 3599},
      {"retries win over the first report", inventory_conf(86400), 1, true, true, true, true, 600, 899},
      {"first report is due at once", inventory_conf(86400), 0, true, false, false, true, -1, -1},
      {"version change", inventory_conf(86400), 0, false, false, true, false, 0, 1799},
      {"restart", inventory_conf(86400), 0, false, true, false, false, 0, 1799},
      {"one day", inventory_conf(86400, R"(, "max_random_time_normal_report": 3600)"), 0, false, false, false, false,
       86400, 86400 + 3599},
      {"two hours, server sent no spread", inventory_conf(7200), 0, false, false, false, false, 7200, 7200 + 3599},
      {"spread capped at half the interval", inventory_conf(7200, R"(, "max_random_time_normal_report": 99999)"), 0,
       false, false, false, false, 7200, 7200 + 3599},
      {"no spread", inventory_conf(86400, R"(, "max_random_time_normal_report": 0)"), 0, false, false, false, false,
       86400, 86400},
      // Values an earlier build stored unchecked: a week at most, no negative spread.
      {"interval beyond every integer",
       R"({"alternative_urls": [], "report_counter": 1, "query_interval": 3600, )"
       R"("inventory_interval": 18446744073709551615})",
       0, false, false, false, false, 604800, 604800 + 302399},
      {"failed spread beyond a week",
       inventory_conf(86400, R"(, "max_random_time_failed_report": 9223372036854775807)"), 1, false, false, false,
       true, 604800, 604800 + 302399},
      {"negative restart spread", inventory_conf(86400, R"(, "max_random_time_restart_report": -100000)"), 0, false,
       true, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [draw, expected] : {std::pair{0.0, c.low}, std::pair{0.9999999, c.high}}) {
      Home home(c.conf);
      HoldraConfig config(home.dir.path(), "2.0.0");
      ManualClock clock;
      FixedRandom random(draw);
      InventoryTimingStrategy strategy(config, *get_logger("test"), clock, random);
      const auto last = clock.now() - std::chrono::hours(5);
      strategy.set_last_inventory_timestamp(last);
      for (int i = 0; i < c.retries; ++i) strategy.add_retry();
      const auto base = c.from_now ? clock.now() : last;
      const auto next = strategy.set_next_inventory_timestamp(c.version_changed ? "1.0.0" : "2.0.0", std::nullopt,
                                                              c.first_report, c.restart);
      EXPECT_EQ(std::chrono::duration_cast<seconds>(next - base).count(), expected) << "draw " << draw;
      EXPECT_EQ(strategy.get_next_inventory_timestamp(), next);
    }
  }
}

TEST(InventoryTimingStrategy, TheNextTimeSurvivesARestartAndTheBaseCanBeGiven) {
  Home home(inventory_conf(86400, R"(, "max_random_time_normal_report": 0)"));
  ManualClock clock;
  FixedRandom random(0.5);
  const auto start = clock.now() + std::chrono::hours(2);
  std::chrono::system_clock::time_point next;
  {
    HoldraConfig config(home.dir.path(), "2.0.0");
    InventoryTimingStrategy strategy(config, *get_logger("test"), clock, random);
    next = strategy.set_next_inventory_timestamp("2.0.0", start);
    EXPECT_EQ(next - start, std::chrono::hours(24));
  }
  HoldraConfig reread(home.dir.path(), "2.0.0");
  InventoryTimingStrategy strategy(reread, *get_logger("test"), clock, random);
  ASSERT_TRUE(strategy.get_next_inventory_timestamp());
  EXPECT_EQ(std::chrono::duration_cast<seconds>(*strategy.get_next_inventory_timestamp() - next).count(), 0);
  EXPECT_EQ(reread.timings_version(), "2.0.0");
  EXPECT_EQ(strategy.last_inventory_timestamp(), std::nullopt);  // not read back
}

}  // namespace
}  // namespace holdra
