// Resource metering on a clock the tests set: samples, the hourly roll-up, the
// sums and counts, the captured warnings and the report-time reads.

#include "core/metering/resource_metering.h"

#include <gtest/gtest.h>

#include "core/base/logger.h"
#include "support/log_capture.h"
#include "support/metering_support.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::read_var;

json load(json cpu, json disk, json ram) { return json{{"cpu", cpu}, {"disk", disk}, {"ram", ram}}; }

struct ResourceHome {
  ResourceHome() { std::filesystem::create_directories(home / "var"); }
  testing::TempDir home;
  ManualClock clock{at("20240301-100000")};
  MeteringContext ctx() { return MeteringContext{home.path(), clock}; }
  void sample_at(const std::string& stamp, const json& resource) {
    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(at(stamp) - clock.now()));
    ResourceMeteringProducer([resource] { return resource; }, ctx()).execute_metering();
  }
  json main() { return read_var(home, "resource_metering.json"); }
  json history() { return read_var(home, "resource_metering_history.json"); }
};

// Samples every five minutes from 10:17 to 10:57, one exactly at 11:00:00 and
// one at 11:02: the hour of 10 is rolled up at the first sample after 11:00:00,
// and both samples of the hour of 11 stay.
TEST(ResourceMetering, RollsUpAnHourOnceItHasEnded) {
  testing::LogCapture logs;
  ResourceHome h;
  std::vector<std::string> hour_of_ten;
  for (int minute = 17; minute <= 57; minute += 5) {
    hour_of_ten.push_back(fmt::format("20240301-10{:02}00", minute));
    h.sample_at(hour_of_ten.back(), load(10.5, 2.0, 40.0));
  }
  EXPECT_EQ(h.main()["first_metering"], "20240301-101700");
  h.sample_at("20240301-110000", load(20.0, 4.0, 50.0));
  EXPECT_EQ(h.history(), json());  // 11:00:00 is not later than the end of the hour
  EXPECT_EQ(h.main()["samples"].size(), 10u);
  h.sample_at("20240301-110200", load(30.0, 6.0, 60.0));

  const json history = h.history();
  ASSERT_EQ(history.size(), 1u);
  const json& record = history[0];
  EXPECT_EQ(record["datetime_by_hour"], "20240301-100000");
  ASSERT_EQ(record["samples"].size(), hour_of_ten.size());
  for (std::size_t i = 0; i < hour_of_ten.size(); ++i) EXPECT_EQ(record["samples"][i]["datetime"], hour_of_ten[i]);
  EXPECT_EQ(record["sum_resource"], (json{{"cpu", 94.5}, {"disk", 18.0}, {"ram", 360.0}}));
  EXPECT_EQ(record["count_resource"], (json{{"cpu", 9}, {"disk", 9}, {"ram", 9}}));
  const json main = h.main();
  EXPECT_EQ(main["first_metering"], "20240301-110000");
  EXPECT_EQ(main["last_metering"], "20240301-110200");
  ASSERT_EQ(main["samples"].size(), 2u);
  EXPECT_EQ(main["samples"][0]["datetime"], "20240301-110000");
  EXPECT_EQ(main["samples"][1]["datetime"], "20240301-110200");
  // Samples without warnings leave no error log to send.
  EXPECT_FALSE(BackgroundMeteringProducer::data_metering_error_log_file_path_exist(h.home.path()));
}

TEST(ResourceMetering, SumsAndCountsSkipNullAndZero) {
  struct Case {
    std::vector<json> loads;
    json sums;
    json counts;
  };
  const std::vector<Case> cases{
      {{load(nullptr, 0.0, 50.0), load(12.25, nullptr, 0)}, json{{"ram", 50.0}, {"cpu", 12.25}},
       json{{"ram", 1}, {"cpu", 1}}},
      {{load(nullptr, nullptr, nullptr), load(0, 0.0, nullptr)}, json::object(), nullptr},
      {{json::object()}, json::object(), nullptr},
  };
  for (const auto& c : cases) {
    json samples = json::array();
    for (const auto& l : c.loads) samples.push_back(json{{"datetime", "20240301-101700"}, {"resource", l}});
    const json record = hour_record(samples, "20240301-100000");
    EXPECT_EQ(record["sum_resource"], c.sums) << samples;
    EXPECT_EQ(record["count_resource"], c.counts) << samples;
    EXPECT_EQ(record["samples"], samples);
  }
}

TEST(ResourceMetering, AFailedSampleStoresNothingAndItsWarningsAreCaptured) {
  testing::LogCapture logs;
  ResourceHome h;
  h.sample_at("20240301-101700", load(10.0, 1.0, 30.0));
  const json before = h.main();
  h.clock.advance(300s);
  ResourceMeteringProducer(
      [] {
        get_logger("system_queries")->warning("Percent(250) not in range (0-100)");
        return json::object();
      },
      h.ctx())
      .execute_metering();
  EXPECT_EQ(h.main(), before);
  EXPECT_NE(logs.text().find("Failed to process metering"), std::string::npos);
  ResourceMeteringProducer([]() -> json { throw HoldraError("WMI is not running!"); }, h.ctx()).execute_metering();
  EXPECT_EQ(h.main(), before);
  EXPECT_NE(logs.text().find("Failed to get resources"), std::string::npos);
  const std::string captured = h.home.read("var/data_metering_error.log");
  EXPECT_NE(captured.find("Percent(250) not in range (0-100)"), std::string::npos) << captured;
  EXPECT_TRUE(BackgroundMeteringProducer::data_metering_error_log_file_path_exist(h.home.path()));
}

TEST(ResourceMetering, ReadingTheHistoryWithRemoveOldEmptiesItAndTheNextRollUpAppends) {
  testing::LogCapture logs;
  ResourceHome h;
  ResourceMeteringProducer reader(nullptr, h.ctx());
  EXPECT_EQ(reader.get_metering_history_info(true), json::object());  // no history file
  EXPECT_EQ(reader.get_metering_info(),
            (json{{"last_metering", "20240301-100000"}, {"first_metering", "20240301-100000"}}));
  h.sample_at("20240301-101700", load(10.0, 1.0, 30.0));
  h.sample_at("20240301-110500", load(10.0, 1.0, 30.0));
  EXPECT_EQ(reader.get_metering_history_info(false).size(), 1u);
  EXPECT_EQ(reader.get_metering_history_info(true).size(), 1u);
  EXPECT_EQ(h.history(), json::array());
  h.sample_at("20240301-120500", load(10.0, 1.0, 30.0));
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0]["datetime_by_hour"], "20240301-110000");
  EXPECT_EQ(reader.get_metering_info(),
            (json{{"last_metering", "20240301-120500"}, {"first_metering", "20240301-120500"}}));
}

TEST(ResourceMetering, AStampThatDoesNotParseRollsNothingUp) {
  testing::LogCapture logs;
  ResourceHome h;
  json data{{"last_metering", "20240301-110500"},
            {"first_metering", "yesterday"},
            {"samples", json::array({json{{"datetime", "20240301-101700"}, {"resource", load(1, 1, 1)}}})}};
  const json before = data;
  ResourceMeteringProducer(nullptr, h.ctx()).calculate_avg_metering(data);
  EXPECT_EQ(data, before);
  EXPECT_NE(logs.text().find("Incorrect datetime format"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(h.home / "var/resource_metering_history.json"));
}

}  // namespace
}  // namespace holdra
