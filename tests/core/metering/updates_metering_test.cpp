// Updates metering: a sample stored, and the list kept when a later sample
// finds none.

#include "core/metering/updates_metering.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/metering_support.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::read_var;

TEST(UpdatesMetering, StoresASampleAndKeepsTheOldListWhenANewOneIsEmpty) {
  testing::LogCapture logs;
  testing::TempDir home;
  std::filesystem::create_directories(home / "var");
  ManualClock clock{at("20240301-100000")};
  const json update{{"name", "Security update"}, {"source", "registry"}};
  const json sources{{"WUAPI", false}, {"WUAPI-History", true}, {"quickfix_engineering", true}, {"registry", true}};
  std::vector<std::pair<json, json>> answers{{json::array({update}), sources}, {json::array(), sources}};
  std::size_t taken = 0;
  UpdatesMeteringProducer producer([&] { return answers.at(taken++); }, MeteringContext{home.path(), clock});
  producer.execute_metering();
  const json stored{{"updates", json::array({update})}, {"updates_sources", sources}, {"last_metering", "20240301-100000"}};
  EXPECT_EQ(read_var(home, "last_updates.json"), stored);
  EXPECT_EQ(read_var(home, "last_updates.json").begin().key(), "updates");
  clock.advance(4h);
  producer.execute_metering();
  EXPECT_EQ(read_var(home, "last_updates.json"), stored);
  EXPECT_NE(logs.text().find("Failed to save updates, we leave those we found before"), std::string::npos);

  UpdatesMeteringProducer failing([]() -> std::pair<json, json> { throw HoldraError("no agent"); },
                                  MeteringContext{home.path(), clock});
  failing.execute_metering();
  EXPECT_EQ(read_var(home, "last_updates.json"), stored);
  EXPECT_NE(logs.text().find("Failed to get the updates and updates sources list"), std::string::npos);
}

}  // namespace
}  // namespace holdra
