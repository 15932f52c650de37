#pragma once
// The agent as a macOS service: the launcher with the macOS inventory and
// software metering over the macOS sampler; the computer's identity from the
// system profiler. It runs on a Mac only; here its parts run from recordings.

#include <memory>
#include <string>

#include "core/metering/metering_kinds.h"
#include "core/runtime/service_agent.h"
#include "core/server/holdraapi.h"
#include "osx/osx_tools.h"

namespace holdra {

// The identification headers of a Mac: its maker and model.
class OsxIdentitySource : public HostIdentitySource {
 public:
  explicit OsxIdentitySource(SystemCalls& sys) : HostIdentitySource(sys) {}
  std::string manufacturer() override;
  std::string model() override;
};

// The macOS sampling operations: software alone.
MeteringSamplers osx_metering_samplers(const OsxTools& tools);

// Builds the macOS agent over `sys` and runs it until it stops; the launcher
// runs software metering besides the task manager.
void run_osx_agent(AgentParts parts, SystemCalls& sys, const std::string& log_name);

}  // namespace holdra
