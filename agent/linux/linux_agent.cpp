#include "linux/linux_agent.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/system_calls.h"
#include "core/runtime/service_agent.h"
#include "linux/linux_inventory.h"

namespace holdra {

namespace {

// Asks the kernel to take back the pages of the agent's file-backed mappings
// (its executable and shared libraries): clean copies of files, which the
// next pass faults in again from the page cache. Mappings without a file
// (heap, stacks) are left alone. A kernel without the request refuses it,
// and nothing changes.
void page_out_mapped_files() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    if (path.empty() || path.front() != '/' || inode == "0") continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
}

// A pass that reported leaves megabytes of freed heap in the allocator's
// arenas (the document, the archive, the upload) and megabytes of library
// code it touched; the idle agent hands both back to the system instead of
// keeping them until the next report.
void give_back_free_memory() {
  malloc_trim(0);
  page_out_mapped_files();
}

}  // namespace

void run_linux_agent(const AgentParts& parts, const std::string& log_name) {
  HostSystemCalls sys;
  LinuxInventory inventory(sys, service_inventory_settings(parts));
  run_service_agent(parts, inventory, give_back_free_memory, log_name);
}

}  // namespace holdra
