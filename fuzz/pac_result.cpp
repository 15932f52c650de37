// The text a PAC script's FindProxyForURL answers, read as routes.

#include <cstdint>

#include "core/server/proxy_auto_config.h"
#include "fuzz_support.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  for (const auto& route : parse_pac_result(fuzz::text_of(data, size))) {
    fuzz::expect(route.direct() || !route.proxy.empty(), "a route is direct or names its proxy");
  }
  return 0;
}
