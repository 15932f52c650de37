#include "core/recorder/recorded_system_calls.h"

#include <fmt/format.h>

#include "core/recorder/remocker.h"

namespace holdra {

std::string RecordedSystemCalls::platform() const { return cfg_.platform(); }

json RecordedSystemCalls::call(std::string_view operation, const json& args, const json& kwargs) {
  return cfg_.call(fmt::format("{}.{}", cfg_.platform(), operation), args, kwargs,
                   [&] { return real_.call(operation, args, kwargs); });
}

}  // namespace holdra
