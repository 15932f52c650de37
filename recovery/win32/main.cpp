// lifeline: reinstalls a broken agent from the server's urgent build. No arguments.

#include <exception>

#include <spdlog/spdlog.h>

#include "recovery_logic.h"
#include "recovery_run.h"
#include "win32_host.h"

int main() {
  using namespace holdra::recovery;
  int code = -1;
  try {
    Win32Host host;
    code = run_recovery(host, app_dir_of(module_path()));
  } catch (const std::exception& e) {
    // Whatever escapes the run is still a failure with a logged reason, never a crash.
    spdlog::error("Unexpected error: {}", e.what());
  }
  spdlog::shutdown();
  return code;
}
