#include "core/runtime/process_end.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/logger.h"

namespace holdra {

void end_process_now(int status) {
  // Each log record is flushed as it is written; this also covers what was
  // printed without a log record.
  std::fflush(nullptr);
  std::_Exit(status);
}

void end_process_if_threads_left(const std::vector<std::string>& left_running, Logger& log, int status) {
  if (left_running.empty()) return;
  log.warning("Threads still running: {}. Ending the process now", fmt::join(left_running, ", "));
  end_process_now(status);
}

}  // namespace holdra
