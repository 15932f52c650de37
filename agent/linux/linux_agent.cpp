#include "linux/linux_agent.h"

#include <malloc.h>

#include "core/base/system_calls.h"
#include "core/runtime/service_agent.h"
#include "linux/linux_inventory.h"

namespace holdra {

namespace {

// A pass that reported leaves megabytes of freed heap in the allocator's
// arenas (the document, the archive, the upload); the idle agent hands them
// back to the system instead of keeping them until the next report.
void give_back_free_memory() { malloc_trim(0); }

}  // namespace

void run_linux_agent(const AgentParts& parts, const std::string& log_name) {
  HostSystemCalls sys;
  LinuxInventory inventory(sys, service_inventory_settings(parts));
  run_service_agent(parts, inventory, give_back_free_memory, log_name);
}

}  // namespace holdra
