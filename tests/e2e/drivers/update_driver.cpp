// One update check and, when something is offered, one update, as the task
// manager runs them; for the end-to-end tests, which cannot wait for the
// task manager's schedule.
//
//   update_driver APP_PATH [CA_BUNDLE]
//
// The installation at APP_PATH needs etc/config naming the server; verifying
// sessions trust CA_BUNDLE when it is given (a test CA). Prints one
// JSON line {"offered": bool, "installed": bool} on standard output; the log
// goes to standard error and APP_PATH/var.

#include <cstdio>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/version.h"
#include "core/server/holdraapi.h"
#include "core/server/trust_store.h"
#include "core/update/update.h"

int main(int argc, char** argv) {
  using namespace holdra;
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: update_driver APP_PATH [CA_BUNDLE]\n";
    return 2;
  }
  try {
    const std::filesystem::path app_path = std::filesystem::absolute(argv[1]);
    set_console_stream(stderr);
    set_thread_name("MainThread");
    setup_logging(app_path / "var");
    start_thread_logging();
    const std::string version = get_version(app_path, *get_logger("update"));
    HoldraConfig config(app_path, version);
    HoldraApiEnvironment environment;
    environment.app_path = app_path;
    if (argc == 3) {
      auto trust_store = std::make_shared<TrustStore>(pem_path(InstallPaths{app_path}));
      trust_store->install(argv[2]);
      environment.sessions.trust_store = std::move(trust_store);
    }
    HoldraAPI api(config.holdra_url(), config.proxy_discovery_enabled(), config.proxy_pac_file_url(),
                  config.alternative_urls(), config.verify_certificates(), true, config.on_premise_agent(),
                  std::move(environment));
    LinuxUpdate updater(api, app_path, real_clock(), host_command_runner());
    const bool offered = updater.do_check();
    const bool installed = offered && updater.update();
    std::cout << nlohmann::json{{"offered", offered}, {"installed", installed}}.dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "update_driver: " << e.what() << "\n";
    return 1;
  }
}
