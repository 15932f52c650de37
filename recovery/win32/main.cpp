// lifeline: reinstalls a broken agent from the server's urgent build. No arguments.

#include <spdlog/spdlog.h>

#include "recovery_logic.h"
#include "recovery_run.h"
#include "win32_host.h"

int main() {
  using namespace holdra::recovery;
  Win32Host host;
  int code = run_recovery(host, app_dir_of(module_path()));
  spdlog::shutdown();
  return code;
}
