// Software metering on a clock the tests set: samples turned into the
// in-process and finished files, the recency rule, the report-time read and
// the removal of what a report carried.

#include "core/metering/software_metering.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/base/config.h"
#include "support/metering_support.h"
#include "support/log_capture.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::read_var;

const char* const EDITOR = "C:\\Program Files\\Editor\\editor.exe";
const char* const BROWSER = "C:\\Program Files\\Browser\\browser.exe";

json running(std::initializer_list<const char*> keys) {
  json list = json::array();
  for (const char* key : keys) list.push_back(json::array({key, "1.2.3.4"}));
  return list;
}

json interval(const char* program, const char* start, const char* end) {
  return json{{"program_name", program}, {"start_date", start}, {"end_date", end}, {"version", "1.2.3.4"}};
}

struct SoftwareHome {
  SoftwareHome() { std::filesystem::create_directories(home / "var"); }
  testing::TempDir home;
  ManualClock clock{at("20240301-100000")};
  MeteringContext ctx() { return MeteringContext{home.path(), clock}; }
  // One sample at `stamp` of what `sampler` answers.
  void sample_at(const std::string& stamp, SoftwareSampler sampler) {
    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(at(stamp) - clock.now()));
    SoftwareMeteringProducer(std::move(sampler), ctx()).execute_metering();
  }
  json finished() { return read_var(home, "finished_sm.json"); }
  json in_process() { return read_var(home, "in_process_sm.json"); }
};

TEST(SoftwareMetering, SuccessiveSamplesBecomeIntervals) {
  testing::LogCapture logs;
  SoftwareHome h;
  testing::SampleSequence samples({running({EDITOR, BROWSER}), running({EDITOR, BROWSER}), running({BROWSER})});
  h.sample_at("20240301-100000", samples.sampler());
  EXPECT_EQ(h.in_process()["processes"][EDITOR], (json{{"start_date", "20240301-100000"}, {"version", "1.2.3.4"}}));
  EXPECT_EQ(h.finished(), (json{{"last_metering", "20240301-100000"}, {"processes_intervals", json::array()}}));
  h.sample_at("20240301-100500", samples.sampler());
  h.sample_at("20240301-101000", samples.sampler());
  EXPECT_EQ(h.finished()["processes_intervals"], json::array({interval(EDITOR, "20240301-100000", "20240301-101000")}));
  EXPECT_EQ(h.in_process()["last_metering"], "20240301-101000");
  EXPECT_EQ(h.in_process()["processes"].size(), 1u);
  EXPECT_EQ(h.in_process()["processes"][BROWSER]["start_date"], "20240301-100000");
}

TEST(SoftwareMetering, AfterAStopRunningProgramsCloseOneSecondAfterTheLastSample) {
  testing::LogCapture logs;
  SoftwareHome h;
  h.sample_at("20240301-100000", [] { return running({EDITOR}); });
  // Three intervals (900 s) and more later: the agent was stopped.
  h.sample_at("20240301-110000", [] { return running({EDITOR}); });
  EXPECT_EQ(h.finished()["processes_intervals"], json::array({interval(EDITOR, "20240301-100000", "20240301-100001")}));
  EXPECT_EQ(h.in_process()["processes"][EDITOR]["start_date"], "20240301-110000");
  EXPECT_NE(logs.text().find("Metering has not been running recently."), std::string::npos);
}

TEST(SoftwareMetering, AFailedSampleClosesEveryRunningProgramAtItsTime) {
  testing::LogCapture logs;
  SoftwareHome h;
  testing::SampleSequence samples({running({EDITOR}), json{{"throw", "WMI went away"}}});
  h.sample_at("20240301-100000", samples.sampler());
  h.sample_at("20240301-100500", samples.sampler());
  EXPECT_EQ(h.finished()["processes_intervals"], json::array({interval(EDITOR, "20240301-100000", "20240301-100500")}));
  EXPECT_EQ(h.in_process()["processes"], json::object());
  EXPECT_NE(logs.text().find("Failed to get the process list"), std::string::npos);
}

TEST(SoftwareMetering, KeepsTheNewest5000IntervalsNewestFirst) {
  testing::LogCapture logs;
  SoftwareHome h;
  json intervals = json::array();
  // 6000 closed intervals, oldest first, ending one second apart.
  for (int i = 0; i < 6000; ++i)
    intervals.push_back(interval(EDITOR, "20240201-000000",
                                 get_fmt_datetime(at("20240201-000000") + std::chrono::seconds(i)).c_str()));
  write_json_file(h.home / "var/finished_sm.json",
                  json{{"last_metering", "20240301-095500"}, {"processes_intervals", intervals}}, false);
  h.sample_at("20240301-100000", [] { return running({}); });
  const json kept = h.finished()["processes_intervals"];
  ASSERT_EQ(kept.size(), 5000u);
  EXPECT_EQ(kept.front(), intervals[5999]);
  EXPECT_EQ(kept.back(), intervals[1000]);
}

// The readers a report makes judge recency with the configured interval: with
// 600 s a sample 1000 s old is recent, where 300 s would have closed it.
TEST(SoftwareMetering, TheReportReadUsesTheConfiguredInterval) {
  struct Case {
    int interval;  // 0: no configuration
    const char* end;
    bool closed;
  };
  for (const Case c : {Case{0, "20240301-100001", true}, Case{300, "20240301-100001", true},
                       Case{600, "20240301-101640", false}}) {
    testing::LogCapture logs;
    SoftwareHome h;
    h.home.write("etc/config", R"({"server_proto": "https", "server_url": "inv.test", "server_port": "443"})");
    h.home.write("etc/inventory.conf", R"({"alternative_urls": [], "report_counter": 4, "query_interval": 3600, )"
                                           R"("inventory_interval": 86400, "metering_interval": )" +
                                               std::to_string(c.interval) + "}");
    HoldraConfig config(h.home.path(), "2.0.0");
    h.sample_at("20240301-100000", [] { return running({EDITOR}); });
    h.clock.advance(1000s);
    MeteringContext ctx = h.ctx();
    if (c.interval) ctx.config = &config;
    const json report = SoftwareMeteringProducer(nullptr, ctx).get_metering();
    EXPECT_EQ(report, json::array({interval(EDITOR, "20240301-100000", c.end)})) << c.interval;
    EXPECT_EQ(h.in_process()["processes"].empty(), c.closed) << c.interval;
    if (!c.closed) EXPECT_EQ(h.in_process()["processes"][EDITOR]["start_date"], "20240301-101640");
  }
}

TEST(SoftwareMetering, AReportCarriesFinishedAndRunningProgramsAndTheNextCountsFromIt) {
  testing::LogCapture logs;
  SoftwareHome h;
  testing::SampleSequence samples({running({EDITOR, BROWSER}), running({BROWSER})});
  h.sample_at("20240301-100000", samples.sampler());
  h.sample_at("20240301-100500", samples.sampler());
  h.clock.advance(60s);
  SoftwareMeteringProducer reader(nullptr, h.ctx());
  EXPECT_EQ(reader.get_metering(), json::array({interval(EDITOR, "20240301-100000", "20240301-100500"),
                                                interval(BROWSER, "20240301-100000", "20240301-100600")}));
  // The finished file stays until the report is accepted.
  EXPECT_EQ(h.finished()["processes_intervals"].size(), 1u);
  h.sample_at("20240301-101000", [] { return running({}); });
  EXPECT_EQ(h.finished()["processes_intervals"].front(), interval(BROWSER, "20240301-100600", "20240301-101000"));
  // Accepted: what the report carried goes, the interval closed since stays.
  reader.remove_finished_file();
  EXPECT_EQ(h.finished()["processes_intervals"],
            json::array({interval(BROWSER, "20240301-100600", "20240301-101000")}));
  // Without a read in between the whole file goes.
  SoftwareMeteringProducer(nullptr, h.ctx()).remove_finished_file();
  EXPECT_FALSE(std::filesystem::exists(h.home / "var/finished_sm.json"));
  EXPECT_FALSE(std::filesystem::exists(h.home / "var/finished_sm.json.bkp"));
}

// Damaged members read as empty; the next sample writes sound files again.
TEST(SoftwareMetering, DamagedFilesAreReadAsEmpty) {
  testing::LogCapture logs;
  SoftwareHome h;
  h.home.write("var/in_process_sm.json",
               R"({"last_metering": "20240301-095500", "processes": {"x": 5, "y": {"start_date": "20240301-095000"}}})");
  h.home.write("var/finished_sm.json", R"({"last_metering": 7, "processes_intervals": {"a": 1}})");
  h.sample_at("20240301-100000", [] { return running({}); });
  EXPECT_EQ(h.finished()["processes_intervals"],
            json::array({json{{"program_name", "y"}, {"start_date", "20240301-095000"}, {"end_date", "20240301-100000"},
                              {"version", nullptr}}}));
  EXPECT_EQ(h.in_process()["processes"], json::object());
}

TEST(SoftwareMetering, WithoutAnInProcessFileTheReportReadIsEmpty) {
  testing::LogCapture logs;
  SoftwareHome h;
  EXPECT_EQ(SoftwareMeteringProducer(nullptr, h.ctx()).get_metering(), json::array());
  EXPECT_THROW(SoftwareMeteringProducer(nullptr, h.ctx()).execute_metering(), HoldraError);
}

// A report's read waits for a sample in progress: the reader started while the
// sampler runs sees that sample's result, never the file before it.
TEST(SoftwareMetering, AReportReadWaitsForTheSampleInProgress) {
  testing::LogCapture logs;
  SoftwareHome h;
  h.sample_at("20240301-100000", [] { return running({EDITOR}); });
  std::future<json> report;
  h.clock.advance(300s);
  SoftwareMeteringProducer producer(
      [&] {
        report = std::async(std::launch::async, [&] { return SoftwareMeteringProducer(nullptr, h.ctx()).get_metering(); });
        return running({BROWSER});
      },
      h.ctx());
  producer.execute_metering();
  EXPECT_EQ(report.get(), json::array({interval(EDITOR, "20240301-100000", "20240301-100500"),
                                       interval(BROWSER, "20240301-100500", "20240301-100500")}));
}

}  // namespace
}  // namespace holdra
