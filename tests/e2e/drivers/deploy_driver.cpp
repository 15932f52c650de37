// Deployment passes as the service's task manager runs them, on a clock the
// end-to-end tests control: the schedules (first pass, query interval, the
// back-off after a 429) are checked by moving that clock, not by waiting.
//
//   deploy_driver APP_PATH STEP...
//
// Steps, in order: "pass" (one pass of the service's scheduler), "demand" (one
// on-demand pass), "advance:S" (the clock moves S seconds), "restart" (a new
// scheduler, as after a restart of the service), "limit:MS" (the agent-side
// time limit of the scripts run from then on). The clock starts at the real
// time. After each pass one JSON line on standard output: {"pass", "queries",
// "last_run", "time_to_retry", "deployment_enabled"}. The log goes to standard
// error and APP_PATH/var.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/process.h"
#include "core/base/time_utils.h"
#include "core/base/version.h"
#include "core/deploy/deploy_scheduler.h"
#include "core/server/holdraapi.h"

int main(int argc, char** argv) {
  using namespace holdra;
  if (argc < 3) {
    std::cerr << "usage: deploy_driver APP_PATH STEP...\n";
    return 2;
  }
  try {
    const std::filesystem::path app_path = std::filesystem::absolute(argv[1]);
    set_console_stream(stderr);
    set_thread_name("MainThread");
    setup_logging(app_path / "var");
    start_thread_logging();
    ManualClock clock(std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    const std::string version = get_version(app_path, *get_logger("deploy"));
    HoldraConfig config(app_path, version);
    HoldraApiEnvironment environment;
    environment.app_path = app_path;
    environment.clock = &clock;
    HoldraAPI api(config.holdra_url(), config.proxy_discovery_enabled(), config.proxy_pac_file_url(),
                  config.alternative_urls(), config.verify_certificates(), true, config.on_premise_agent(),
                  std::move(environment));
    DeployContext context{app_path, api, clock, host_command_runner()};
    auto getter = std::make_unique<ActionGetter>(config, context);
    auto scheduler = std::make_unique<DeployScheduler>(*getter);
    int passes = 0;
    for (int i = 2; i < argc; ++i) {
      const std::string step = argv[i];
      if (step == "pass" || step == "demand") {
        scheduler->run(step == "demand");
        nlohmann::json line = {{"pass", ++passes},
                               {"queries", scheduler->queries_in_this_pass()},
                               {"last_run", scheduler->last_run() ? nlohmann::json(get_fmt_datetime(*scheduler->last_run()))
                                                                  : nlohmann::json(nullptr)},
                               {"time_to_retry", getter->time_to_retry_in_seconds
                                                     ? nlohmann::json(*getter->time_to_retry_in_seconds)
                                                     : nlohmann::json(nullptr)},
                               {"deployment_enabled", config.software_deployment_enabled()}};
        std::cout << line.dump() << std::endl;
      } else if (step.rfind("advance:", 0) == 0) {
        clock.advance(std::chrono::seconds{std::stoll(step.substr(8))});
      } else if (step == "restart") {
        scheduler.reset();
        getter = std::make_unique<ActionGetter>(config, context);
        scheduler = std::make_unique<DeployScheduler>(*getter);
      } else if (step.rfind("limit:", 0) == 0) {
        context.script_time_limit = std::chrono::milliseconds{std::stoll(step.substr(6))};
      } else {
        std::cerr << "deploy_driver: unknown step " << step << "\n";
        return 2;
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "deploy_driver: " << e.what() << "\n";
    return 1;
  }
}
