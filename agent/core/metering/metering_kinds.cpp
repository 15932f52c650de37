#include "core/metering/metering_kinds.h"

#include "core/base/config.h"

namespace holdra {

namespace {

template <class Producer, class Sampler>
ThreadKind kind(const char* name, const Sampler& sampler, const MeteringContext& ctx,
                bool (HoldraConfig::*switch_on)() const) {
  return ThreadKind{name,
                    [sampler, ctx](const ThreadStart& start) -> std::unique_ptr<ThreadWorker> {
                      // An empty name: the producer's own default ("software-metering").
                      return std::make_unique<Producer>(sampler, ctx, &start.is_running, start.name);
                    },
                    [switch_on](const HoldraConfig& config) { return (config.*switch_on)(); }};
}

}  // namespace

std::vector<ThreadKind> metering_thread_kinds(const MeteringSamplers& samplers, const MeteringContext& ctx) {
  std::vector<ThreadKind> kinds;
  if (samplers.software)
    kinds.push_back(kind<SoftwareMeteringProducer>("software", samplers.software, ctx, &HoldraConfig::metering_enabled));
  if (samplers.resources)
    kinds.push_back(kind<ResourceMeteringProducer>("resources", samplers.resources, ctx,
                                                   &HoldraConfig::resource_metering_enabled));
  if (samplers.updates)
    kinds.push_back(
        kind<UpdatesMeteringProducer>("updates", samplers.updates, ctx, &HoldraConfig::update_metering_enabled));
  return kinds;
}

std::function<void()> drop_reported_intervals(const MeteringContext& ctx) {
  return [ctx] { SoftwareMeteringProducer(nullptr, ctx).remove_finished_file(); };
}

}  // namespace holdra
