#pragma once
// The metering parts of the command line: the Linux service's test-only
// software sampler, and the probe --winupdates prints.

#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/metering/metering_kinds.h"

namespace holdra {

using json = nlohmann::ordered_json;

// Set to a recording file in the environment of a Linux service, it gives the
// service a software sampler that answers from that recording, one recorded
// "<platform>.metering.software_sample" outcome per sample in order (the last
// repeating), so that the metering thread is tested there. Linux has no
// sampler otherwise.
inline constexpr const char* METERING_RECORDING_VARIABLE = "HOLDRA_TEST_METERING_RECORDING";

// The samplers of a test-only replay, alive as long as this object.
class ReplayedMetering {
 public:
  explicit ReplayedMetering(const std::filesystem::path& recording);
  ~ReplayedMetering();
  MeteringSamplers samplers();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The recording named by METERING_RECORDING_VARIABLE, or nothing.
std::unique_ptr<ReplayedMetering> replayed_metering_from_environment();

// --winupdates: the update entries of the updates-metering file, waited for up
// to 30 seconds while `producers_running`.
json stored_windows_updates(const std::filesystem::path& app_path, Clock& clock, bool producers_running);

}  // namespace holdra
