#pragma once
// The parts of the command line that differ between the systems the agent is
// built for. Each system has its own file, agent/cli/<system>/platform_parts.cpp,
// chosen by CMake for the target: the rest of the command line is the same
// everywhere.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/doctor/agent_doctor.h"
#include "core/inventory/inventory.h"

namespace holdra {

struct AgentContext;
class HoldraConfig;
class IdentitySource;
class SystemCalls;

// The process's own arguments, without the program name, as UTF-8.
std::vector<std::string> own_arguments();

// The identification headers of this computer: host name and default address,
// and the firmware's manufacturer, model and serials.
std::shared_ptr<IdentitySource> platform_identity_source();

// -g: the geolocation of this computer, or why there is none to print.
void print_platform_geolocation(const AgentContext& ctx, std::ostream& out);

// --zip-log: what this platform adds to the troubleshooting archive.
void add_platform_records_to_archive(SystemCalls& sys, const std::filesystem::path& archive);

// Whether the metering threads of a running service may still write the files
// that the one-shot commands' metering reads wait for. Without them nobody
// writes those files, and the reads take what is there at once.
bool metering_service_running();

// The inventory of the platform `sys` collects. Throws UsageError for a
// platform whose collectors this build lacks, HoldraError "Invalid platform: X"
// for an unknown one.
std::unique_ptr<Inventory> make_platform_inventory(SystemCalls& sys, InventorySettings settings);

// --remocker: one stand-alone inventory of this computer recorded through
// `sys` under `pattern`, the document written to `out_file`.
void record_platform_inventory(SystemCalls& sys, const std::string& pattern, const std::filesystem::path& out_file,
                               InventorySettings settings);

// The agent doctor of the platform `sys` answers for; none for a platform
// without one.
std::unique_ptr<AgentDoctor> make_platform_doctor(SystemCalls& sys, DoctorEnvironment environment);

// The long-lived agent of this platform (its launcher, report cycle, updater
// and stop signals), until it stops.
void launch_platform_agent(const AgentContext& ctx, HoldraConfig& config);

// Runs the service process's work: under the system's service manager when it
// started the process (it is told the service's states, and its stop control
// stops the agent), as it is otherwise.
void run_service_process(const std::function<void()>& work);

}  // namespace holdra
