#pragma once
// The metering kinds a platform hands its launcher: one per sampling operation
// the platform has, each switched by its configuration switch.

#include <vector>

#include "core/metering/resource_metering.h"
#include "core/metering/software_metering.h"
#include "core/metering/updates_metering.h"
#include "core/runtime/launcher.h"

namespace holdra {

// The sampling operations of a platform; an empty one: the platform has none
// (Linux has none, macOS only the software one).
struct MeteringSamplers {
  SoftwareSampler software;
  ResourceSampler resources;
  UpdatesSampler updates;
};

// The kinds "software", "resources" and "updates", in that order, for the
// samplers present. `ctx.config` must be set: it holds the switches and
// intervals.
std::vector<ThreadKind> metering_thread_kinds(const MeteringSamplers& samplers, const MeteringContext& ctx);

// What the task manager runs after an accepted report: the software-metering
// intervals that went up with it are dropped.
std::function<void()> drop_reported_intervals(const MeteringContext& ctx);

}  // namespace holdra
