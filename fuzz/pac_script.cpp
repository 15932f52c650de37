// A proxy auto-config script, fetched over plain HTTP from a configured URL or
// found through WPAD: compiled, asked for the server's URL, and its answer read
// as routes. Helpers that resolve names answer from a fixed table; the clock
// moves on at every read, so a script that never ends meets its time limit at
// once.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/server/proxy_auto_config.h"
#include "core/server/test_doubles.h"
#include "fuzz_support.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  static testing::FakeNetwork network({{"proxy.corp.test", "10.1.2.3"}, {"server.test", "192.0.2.10"}}, "corp.test");
  testing::SteppingClock clock;
  try {
    PacScript script(fuzz::text_of(data, size), network, clock, std::chrono::seconds{1});
    const std::string answer = script.find_proxy_for_url("https://server.test/api/agent/");
    parse_pac_result(answer);
  } catch (const PacError&) {
  }
  return 0;
}
