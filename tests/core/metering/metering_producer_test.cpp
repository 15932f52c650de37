// The producer thread: its name, its waits between samples (a stop of the
// agent or of the one producer ends them at once), the interval re-read after
// each wait, the waiting read of a producer's file; and the launcher starting,
// stopping and starting again real producers as the switches change.

#include "core/metering/metering_kinds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "support/log_capture.h"
#include "support/metering_support.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;

TEST(MeteringProducer, ThreadNames) {
  struct Case {
    const char* kind;
    const char* given;
    const char* name;
  };
  for (const Case c : {Case{"resource", "resource", "resource-metering"},
                       Case{"resource", "resources-metering-thread", "resources-metering-thread"},
                       Case{"software", "", "software-metering"}, Case{"updates", "updates", "updates-metering"},
                       Case{"software", "software-metering", "software-metering"}})
    EXPECT_EQ(BackgroundMeteringProducer::thread_name(c.kind, c.given), c.name) << c.given;
}

struct ProducerFiles {
  ProducerFiles() {
    std::filesystem::create_directories(home / "var");
    home.write("etc/config", R"({"server_proto": "https", "server_url": "inv.test", "server_port": "443"})");
    home.write("etc/inventory.conf", R"({"alternative_urls": [], "report_counter": 4, "query_interval": 3600, )"
                                     R"("inventory_interval": 86400, "metering_enabled": true})");
  }
  testing::TempDir home;
};

struct ProducerHome : ProducerFiles {
  HoldraConfig config{home.path(), "2.0.0"};
  MeteringContext ctx(Clock& clock) { return MeteringContext{home.path(), clock, &config}; }
};

// On a clock whose waits pass at once: the server's new interval applies from
// the wait after the one in progress, and a failed sample ends nothing.
TEST(MeteringProducer, TheIntervalIsReadAgainAfterEachWait) {
  testing::LogCapture logs;
  ProducerHome h;
  ManualClock clock;
  RunningFlag running{true};
  int samples = 0;
  SoftwareMeteringProducer producer(
      [&]() -> json {
        ++samples;
        if (samples == 1) h.config.set_intervals(3600, 86400, 600, nullptr);
        if (samples == 2) throw HoldraError("no process list");
        if (samples == 4) running.clear();
        return json::array();
      },
      h.ctx(clock), &running, "software-metering-thread");
  producer.start();
  ASSERT_TRUE(producer.join_for(1min));
  EXPECT_EQ(samples, 4);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{300s, 600s, 600s}));
  EXPECT_NE(logs.text().find("Failed to get the process list"), std::string::npos);
  EXPECT_NE(logs.text().find("software-metering-thread is not running anymore"), std::string::npos);
}

// Time stands still: a wait ends only when its condition holds.
class StillClock : public ManualClock {
 public:
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds,
                const std::function<bool()>& done) override {
    cv.wait(lock, done);
  }
};

TEST(MeteringProducer, AStopEndsTheWaitAtOnce) {
  for (const bool whole_agent : {true, false}) {
    testing::LogCapture logs;
    ProducerHome h;
    StillClock clock;
    RunningFlag running{true};
    std::promise<void> sampled;
    UpdatesMeteringProducer producer(
        [&] {
          sampled.set_value();
          return std::pair<json, json>{json::array(), json::object()};
        },
        h.ctx(clock), &running);
    producer.start();
    sampled.get_future().wait();
    if (whole_agent)
      running.clear();
    else
      producer.request_stop();
    // The updates interval is four hours; the clock never moves.
    ASSERT_TRUE(producer.join_for(1min)) << whole_agent;
    EXPECT_EQ(running, !whole_agent);
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

// While no producer runs (a one-shot command without the service), nobody
// will write the file: it is read once.
TEST(MeteringProducer, TheWaitingReadPollsEveryFiveSeconds) {
  testing::LogCapture logs;
  ProducerHome h;
  struct Case {
    std::chrono::seconds wait;
    bool producers_running;
    std::size_t sleeps;
  };
  for (const Case c : {Case{10s, true, 1}, Case{30s, true, 5}, Case{0s, true, 0}, Case{30s, false, 0}}) {
    ManualClock clock;
    MeteringContext ctx = h.ctx(clock);
    ctx.producers_running = c.producers_running;
    UpdatesMeteringProducer reader(nullptr, ctx);
    EXPECT_EQ(reader.get_metering(c.wait), (json{{"updates", json::array()}, {"updates_sources", json::object()}}));
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(c.sleeps, 5s))
        << c.wait.count() << " " << c.producers_running;
  }
  ManualClock clock;
  write_json_file(h.home / "var/last_updates.json",
                  json{{"updates", json::array({json{{"name", "KB1"}}})}, {"updates_sources", json{{"WUAPI", true}}},
                       {"last_metering", "20240301-100000"}},
                  false);
  UpdatesMeteringProducer reader(nullptr, h.ctx(clock));
  EXPECT_EQ(reader.get_metering(30s)["updates"], json::array({json{{"name", "KB1"}}}));
  EXPECT_EQ(reader.get_last_metering(), "20240301-100000");
  EXPECT_TRUE(clock.sleeps().empty());
}

// Signals each sample; the producers run on a clock that stands still.
struct SampleRecord {
  std::mutex mutex;
  std::condition_variable changed;
  int samples = 0;
  void add() {
    {
      std::lock_guard lock(mutex);
      ++samples;
    }
    changed.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 1min, [&] { return samples >= n; });
  }
};

// Counts the supervision's waits: a wait begun after a switch changed means
// the launcher has acted on the change.
class CountingSignals : public ClockStopSignals {
 public:
  using ClockStopSignals::ClockStopSignals;
  bool wait(std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(mutex_);
      ++waits_;
    }
    changed_.notify_all();
    return ClockStopSignals::wait(timeout);
  }
  int waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  bool wait_for_waits(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 1min, [&] { return waits_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MeteringLauncher, SoftwareMeteringOnOffAndOnAgainEachThreadWithItsOwnLog) {
  testing::LogCapture logs;
  ProducerHome h;
  StillClock clock;
  CountingSignals signals(clock);
  SampleRecord record;
  MeteringSamplers samplers;
  samplers.software = [&record] {
    record.add();
    return json::array({json::array({"C:\\Tools\\tool.exe", nullptr})});
  };
  Launcher launcher(LauncherParts{h.config, clock, signals, metering_thread_kinds(samplers, h.ctx(clock))},
                    "holdra-agent");
  std::thread agent([&] { launcher.run(); });
  ASSERT_TRUE(record.wait_for(1));
  ASSERT_TRUE(signals.wait_for_waits(1));
  const int waits = signals.waits();
  h.config.set_metering(false);  // as a server answer does
  ASSERT_TRUE(signals.wait_for_waits(waits + 1));
  h.config.set_metering(true);
  ASSERT_TRUE(record.wait_for(2));
  launcher.stop();
  agent.join();
  EXPECT_TRUE(launcher.threads_left_running().empty());
  EXPECT_TRUE(clock.sleeps().empty());
  const std::string first = file_text(logs.var_dir() / "log_software-metering-thread");
  const std::string second = file_text(logs.var_dir() / "log_software-metering");
  EXPECT_NE(first.find("Starting software-metering-thread thread logging"), std::string::npos) << first;
  EXPECT_NE(first.find("software-metering-thread is not running anymore"), std::string::npos) << first;
  EXPECT_EQ(first.find("Starting software-metering thread logging"), std::string::npos) << first;
  EXPECT_NE(second.find("Starting software-metering thread logging"), std::string::npos) << second;
  const std::string text = logs.text();
  EXPECT_NE(text.find("Killing software metering thread"), std::string::npos);
  EXPECT_NE(text.find("Creating software metering thread"), std::string::npos);
  EXPECT_NE(text.find("Joining to thread software-metering"), std::string::npos);
}

}  // namespace
}  // namespace holdra
