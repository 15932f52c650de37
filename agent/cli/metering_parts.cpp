#include "cli/metering_parts.h"

#include <cstdlib>

#include "core/base/system_calls.h"
#include "core/recorder/recorded_system_calls.h"
#include "core/recorder/remocker.h"

namespace holdra {

struct ReplayedMetering::State {
  explicit State(const std::filesystem::path& recording) : cfg(recording, RemockerMode::Replay), calls(host, cfg) {
    cfg.set_replay_from(recording, ReplayOrder::Ordered);
  }
  RemockerCfg cfg;
  HostSystemCalls host;
  RecordedSystemCalls calls;
};

ReplayedMetering::ReplayedMetering(const std::filesystem::path& recording)
    : state_(std::make_unique<State>(recording)) {}

ReplayedMetering::~ReplayedMetering() = default;

MeteringSamplers ReplayedMetering::samplers() {
  State* state = state_.get();
  MeteringSamplers samplers;
  samplers.software = [state] { return state->calls.call("metering.software_sample", json::array(), json::object()); };
  return samplers;
}

std::unique_ptr<ReplayedMetering> replayed_metering_from_environment() {
  const char* value = std::getenv(METERING_RECORDING_VARIABLE);
  if (value == nullptr || *value == '\0') return nullptr;
  return std::make_unique<ReplayedMetering>(value);
}

json stored_windows_updates(const std::filesystem::path& app_path, Clock& clock, bool producers_running) {
  UpdatesMeteringProducer reader(nullptr, MeteringContext{app_path, clock, nullptr, producers_running});
  return reader.get_metering(std::chrono::seconds(30))["updates"];
}

}  // namespace holdra
