#pragma once
// The end of the service process when the launcher leaves a thread running (a
// hung task manager, or one that did not end in time). That thread still uses
// the configuration, the server client and the inventory, which the returning
// callers would destroy under it, and static destructors and library clean-up
// would run beneath it too. So the process ends at once instead: the logs are
// flushed and no destructor runs.

#include <string>
#include <vector>

namespace holdra {

class Logger;

// Flushes every output stream and ends the process with `status`, running no
// destructor and no exit handler.
[[noreturn]] void end_process_now(int status);

// Nothing when `left_running` is empty; otherwise logs which threads are left
// and ends the process with `status`.
void end_process_if_threads_left(const std::vector<std::string>& left_running, Logger& log, int status);

}  // namespace holdra
