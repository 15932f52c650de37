#pragma once
// The operations that reach WMI, the registry, the service manager and file
// version resources for the Windows collectors (their logic is agent/windows/,
// which describes the forms of the answers in core/base/system_calls.h).

#include "core/host/host_operations.h"

namespace holdra::host_operations {

// "wmi.query", "wmi.wql", "wmi.get_object".
Table wmi_operations();
// "registry.open", "registry.subkeys", "registry.values".
Table registry_operations();
// "service.status", "service.info", "service.list", "win32.environment_variable",
// "win32.file_version", "win32.long_path".
Table win32_operations();
// "net.connections", "process.names", "pdh.english_counter", "win32.tick_count",
// "win32.code_pages", "eventlog.read_newest".
Table system_information_operations();
// "win32.memory_status", "net.local_groups", "net.local_group_members",
// "net.resolve_ipv4", "net.best_interface", "firmware.*", "fs_redirection.*", "wua.*".
Table windows_query_operations();

}  // namespace holdra::host_operations
