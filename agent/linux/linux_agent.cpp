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

void run_linux_agent(LinuxAgentParts parts, const std::string& log_name) {
  HostSystemCalls sys;
  InventorySettings settings;
  settings.app_path = parts.app_path;
  settings.version = parts.version;
  settings.config = &parts.config;
  settings.clock = &parts.clock;
  settings.sources = host_status_sources(parts.clock);
  settings.api = &parts.api;
  LinuxInventory inventory(sys, std::move(settings));
  run_service_agent(ServiceAgentParts{parts.config, parts.api, inventory, parts.app_path, parts.version, parts.clock,
                                      parts.signals, parts.updater, give_back_free_memory},
                    log_name);
}

}  // namespace holdra
