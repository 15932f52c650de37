#pragma once
// The agent as a Windows service: the launcher with the Windows report cycle,
// the Windows updater (installer packages) and the deployment scheduler,
// stopped by the service's stop control (or Ctrl+C from a console).

#include <string>

#include "core/inventory/inventory.h"
#include "core/runtime/service_agent.h"

namespace holdra {

class Clock;
class SystemCalls;

// The Windows document: hardware, status, software, operating_system, in this
// order, the last given the status category's logged-on users. WMI not working
// fails it with WMIexception, which the report cycle sends as error code 2.
class WindowsInventory : public Inventory {
 public:
  // `waits`: the clock the metering reads wait on (the real one when null).
  WindowsInventory(SystemCalls& sys, InventorySettings settings, Clock* waits = nullptr);
  DataCollector generate() override;
  // At least SECONDS_TO_AWAKE seconds since the system started, by the status
  // collector's uptime probe alone; awake when the uptime cannot be read.
  bool is_system_awake() override;

 private:
  SystemCalls& sys_;
  Clock& waits_;
};

// Builds the Windows agent over `sys`, with the three metering kinds, and runs
// it until it stops.
void run_windows_agent(const AgentParts& parts, SystemCalls& sys, const std::string& log_name);

}  // namespace holdra
