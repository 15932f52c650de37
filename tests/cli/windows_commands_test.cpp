#include "cli/windows_commands.h"

#include <sstream>

#include <gtest/gtest.h>

#include "core/base/errors.h"

namespace holdra {
namespace {

struct GeolocationCase {
  const char* name;
  const char* platform;
  const char* release;
  json location;  // what the probe answers; null: the probe must not run
  std::string expected;
};

TEST(PrintGeolocation, Table) {
  const std::string only = std::string(GEOLOCATION_ONLY_ON_WINDOWS_10) + "\n";
  const std::vector<GeolocationCase> cases = {
      {"linux", "linux", "6.1.0-18-amd64", nullptr, only},
      {"macos", "darwin", "22.6.0", nullptr, only},
      {"windows_8_1", "windows", "8.1", nullptr, only},
      {"windows_server", "windows", "2012ServerR2", nullptr, only},
      {"windows_10_located", "windows", "10", json{{"latitude", "40.4168"}, {"longitude", "-3.7038"}},
       "Geolocation was obtained.\nLatitude: 40.4168\nLongitude: -3.7038\n"},
      {"windows_10_unknown", "windows", "10", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    std::ostringstream out;
    print_geolocation(c.platform, c.release, [&] { ++asked; return c.location; }, out);
    EXPECT_EQ(out.str(), c.expected);
    EXPECT_EQ(asked, c.location.is_null() ? 0 : 1);
  }
}

TEST(PrintGeolocation, WindowsTenWithoutAProbeInThisBuildIsAUsageError) {
  std::ostringstream out;
  EXPECT_THROW(print_geolocation("windows", "10", nullptr, out), UsageError);
  print_geolocation("linux", "", nullptr, out);  // needs none
  EXPECT_EQ(out.str(), std::string(GEOLOCATION_ONLY_ON_WINDOWS_10) + "\n");
}

TEST(PrintWindowsUpdates, ListsOnWindowsAndNothingElsewhere) {
  const json updates = json::parse(R"([{"name": "KB5031356", "installed_on": "20231011-000000"},
                                        {"name": "KB5032189", "installed_on": null}])");
  int asked = 0;
  auto probe = [&] { ++asked; return updates; };
  for (const char* platform : {"linux", "darwin"}) {
    std::ostringstream out;
    print_windows_updates(platform, probe, out);
    EXPECT_EQ(out.str(), "") << platform;
  }
  EXPECT_EQ(asked, 0);
  std::ostringstream out;
  print_windows_updates("windows", probe, out);
  EXPECT_EQ(out.str(), "{\"name\":\"KB5031356\",\"installed_on\":\"20231011-000000\"}\n"
                       "{\"name\":\"KB5032189\",\"installed_on\":null}\n");
  EXPECT_THROW(print_windows_updates("windows", nullptr, out), UsageError);
}

}  // namespace
}  // namespace holdra
