#include "core/runtime/task_manager.h"

#include <algorithm>
#include <regex>

#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/server_utils.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/base/version.h"
#include "core/inventory/inventory.h"
#include "core/keys/key_store.h"
#include "core/runtime/task_runner.h"
#include "core/server/holdraapi.h"

namespace holdra {

void EmptyDeployScheduler::run(bool, const std::function<void()>&) {
  get_logger(DEPLOYMENT_LOG_NAME, true)->warning("This agent has no deployment capabilities");
}

namespace {

using std::chrono::seconds;

}  // namespace

std::string task_identity(const json& task) {
  auto shown = [&](const char* key) -> std::string {
    if (!task.is_object() || !task.contains(key)) return "None";
    const json& value = task[key];
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    return "None";
  };
  return fmt::format("pk={} name={}", shown("pk"), shown("name"));
}

bool is_valid_invid(const std::string& invid) {
  static const std::regex pattern("^[\\da-f]{8}-([\\da-f]{4}-){3}[\\da-f]{12}$", std::regex::icase);
  return std::regex_match(invid, pattern);
}

WatchDog::WatchDog(const Clock& clock, std::chrono::milliseconds threshold)
    : clock_(clock), threshold_(threshold), last_run_(clock.monotonic()) {}

void WatchDog::heartbeat() {
  std::lock_guard lock(mutex_);
  last_run_ = clock_.monotonic();
}

bool WatchDog::is_hang() const {
  std::lock_guard lock(mutex_);
  return clock_.monotonic() - last_run_ > threshold_;
}

std::chrono::milliseconds WatchDog::time_to_hang() const {
  std::lock_guard lock(mutex_);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(threshold_ - (clock_.monotonic() - last_run_));
  return std::max(left, std::chrono::milliseconds{0});
}

TaskManager::TaskManager(RunningFlag& is_running, int query_interval, Clock::wall_time next_restart,
                         TaskManagerParts parts)
    : ThreadWorker(THREAD_NAME, is_running),
      parts_(std::move(parts)),
      query_interval_(query_interval),
      next_restart_(next_restart),
      timing_(parts_.config, log_, parts_.clock, parts_.random) {}

void TaskManager::body() {
  try {
    start_thread_logging();
  } catch (const std::exception& e) {
    // The work matters more than its file: the records still reach the console.
    log_.error("Cannot write the log file of this thread ({}); logging to the console only", e.what());
  }
  log_.info("Starting query inventory thread logging");
  while (is_running_) {
    run_pass();
    if (parts_.after_pass) parts_.after_pass();
    if (!handle_inactivity_interval()) break;
  }
}

void TaskManager::run_pass() {
  log_.debug("Starting the loop...");
  parts_.watchdog.heartbeat();
  HoldraConfig& config = parts_.config;
  if (verify_invid_exists()) {
    const bool report_due = should_send_inventory();
    const bool query_due = should_query();
    if (config.agent_was_reinstalled()) {
      log_.info("Reinstall agent with inventory ID {}", config.invid().value_or(""));
      resync(true);
    }
    if (verify_invid_exists() && config.report_counter().is_null()) resync(false);
    if (verify_invid_exists() && !config.verify_reinstall_flag()) {
      bool updated = false;
      const auto recheck = parts_.updater.recheck_for_updates_after();
      if (recheck && parts_.clock.now() >= *recheck) updated = update_started();
      if (report_due && !updated && !update_started()) {
        send_inventory();
        log_.info("Requests id \"{}\" from URL \"{}\" and waits \"{}\" seconds", config.invid().value_or(""),
                  parts_.api.active_url(), query_interval_);
      }
    }
    if (query_due) {
      parts_.watchdog.heartbeat();
      run_tasks();
    }
    if (config.software_deployment_enabled()) {
      parts_.watchdog.heartbeat();
      parts_.deploy_scheduler.run(false, [this] { parts_.watchdog.heartbeat(); });
    }
  }
  const std::string on_disk = get_version(parts_.app_path, log_);
  if (on_disk != parts_.version) {
    log_.info("An update was detected (binary version={} <> VERSION file={}), about to kill myself...",
              parts_.version, on_disk);
    is_running_.clear();
  }
}

bool TaskManager::update_started() {
  try {
    return parts_.updater.do_check() && parts_.updater.update();
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Update check failed", e);
    return false;
  }
}

void TaskManager::resync(bool reinstall) {
  HoldraConfig& config = parts_.config;
  try {
    const auto old_invid = config.invid();
    const CheckedAnswer resynced = parts_.api.resync_agent(text_or_null(old_invid), reinstall);
    if (!resynced.challenge)
      throw HoldraError("the server did not respond to the challenge of the resync; its answer is not taken");
    const json& answer = resynced.answer;
    const json data = answer.is_object() ? answer.value("data", json::object()) : json::object();
    config.set_invid_file(data.value("current_uuid", json()), data.value("current_report_counter", json()),
                          config.sending_inventory_in_process());
    const auto new_invid = config.invid();
    if (old_invid && new_invid && *old_invid != *new_invid)
      parts_.api.key_store().update_invid_secret_key_file(old_invid, new_invid);
    if (reinstall) config.remove_reinstall_flag();
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, reinstall ? "Reinstall resynchronization failed" : "Counter resynchronization failed",
             e);
  }
}

bool TaskManager::verify_invid_exists() {
  HoldraConfig& config = parts_.config;
  const auto invid = config.invid();
  if (invid && is_valid_invid(*invid)) return true;
  if (invid)
    log_.error("Old invid {} is not an uuid4. We will ask for a new one", *invid);
  else
    log_.debug("No invid, getting one");
  const auto now = parts_.clock.now();
  if (next_invid_request_time_ && now < *next_invid_request_time_) {
    log_.info("Now is not the time to check invid. That's at {}", get_fmt_datetime(*next_invid_request_time_));
    return false;
  }
  json answer = nullptr;
  try {
    answer = parts_.api.create_invid();
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to retrieve an InvID", e);
  }
  ++invid_requests_;
  const json uuid = answer.is_object() ? answer.value("uuid", json()) : json();
  if (!uuid.is_string() || uuid.get<std::string>().empty()) {
    const auto doubling = BASE_MINUTES_FOR_INVID_RESTARTS * (1LL << std::min(invid_requests_ - 1, 20));
    const auto backoff = std::min<std::chrono::minutes>(doubling, MAX_INVID_HOURS);
    next_invid_request_time_ = now + backoff;
    log_.info("Next invid request will be at {}", get_fmt_datetime(*next_invid_request_time_));
    log_.error("Could not get an invid from server, check if this computer can reach the following url: {}",
               config.holdra_url());
    return false;
  }
  config.set_invid_file(uuid, answer.value("report_counter", json(0)), config.sending_inventory_in_process());
  if (invid && config.invid() != invid)
    parts_.api.key_store().update_invid_secret_key_file(invid, config.invid());
  return true;
}

bool TaskManager::report_ever_accepted() const {
  const json counter = parts_.config.report_counter();
  return counter.is_number_integer() && counter.get<long long>() != 0;
}

bool TaskManager::should_send_inventory() {
  HoldraConfig& config = parts_.config;
  const bool first_report = !report_ever_accepted();
  auto next = timing_.get_next_inventory_timestamp();
  if (!next || config.timings_version() != std::optional<std::string>(parts_.version)) {
    next = timing_.set_next_inventory_timestamp(config.timings_version(), std::nullopt, first_report);
    log_.debug("The agent will set its report time to {}", get_fmt_datetime(*next));
  }
  if (!first_report && *next > next_restart_) {
    log_.debug("Close to restart, omitting report.");
    return false;
  }
  const auto now = parts_.clock.now();
  if (now <= *next) {
    log_.debug("Waiting for the time of next report");
    return false;
  }
  if (now - *next > 2 * MAX_TIME_WAITING_LOOP) {
    timing_.set_next_inventory_timestamp(config.timings_version(), now, first_report, true);
    log_.debug("There was some interruption. Will reset report time");
    return false;
  }
  log_.debug("Will send the inventory, the time has come");
  if (!parts_.inventory.is_system_awake()) {
    log_.debug("The computer started recently will not send the inventory");
    return false;
  }
  return true;
}

void TaskManager::send_inventory() {
  if (parts_.inventory.send()) {
    const auto now = parts_.clock.now();
    timing_.set_last_inventory_timestamp(now);
    timing_.clear_retry();
    log_.info("Inventory: report done at {}", get_fmt_datetime(now));
    timing_.set_next_inventory_timestamp(parts_.config.timings_version(), now);
    // The software-metering intervals went up with this report.
    if (parts_.report_accepted) {
      try {
        parts_.report_accepted();
      } catch (const std::exception& e) {
        log_.log(LogLevel::ERROR, "Failed to remove the reported metering intervals", e);
      }
    }
  } else {
    log_.info("Inventory: report failed");
    timing_.add_retry();
    timing_.set_next_inventory_timestamp(parts_.config.timings_version(), parts_.clock.now(),
                                         !report_ever_accepted());
  }
  const auto next = timing_.get_next_inventory_timestamp();
  log_.info("Inventory: next report will start at {}", next ? get_fmt_datetime(*next) : std::string("None"));
}

bool TaskManager::should_query() {
  const auto now = parts_.clock.now();
  const auto interval = seconds(std::max(parts_.config.query_interval(), MINIMUM_QUERY_INTERVAL));
  if (!last_query_ || now - *last_query_ > interval) {
    log_.debug("Will send the queries, the time has come");
    return true;
  }
  log_.debug("Waiting for the time of next query");
  return false;
}

json TaskManager::fetch_tasks() {
  HoldraAPI& api = parts_.api;
  // A task runs a module with the agent's rights on the word of the list, as a
  // deployment action does: the list is asked for, and taken, only over the
  // route deployment accepts.
  std::optional<https_context_manager> https_first;
  if (HttpSessionManager* manager = api.http_session_manager()) https_first.emplace(*manager);
  if (!api.safe_route_for_deployment()) {
    log_.warning("Agent won't ask for tasks since we are running through an unsafe route!");
    return json::array();
  }
  json tasks = api.get_tasks(parts_.config.invid().value_or(""));
  if (!api.safe_route_for_deployment()) {
    log_.warning("Agent won't execute tasks since we are running through an unsafe route!");
    return json::array();
  }
  return tasks;
}

void TaskManager::run_tasks() {
  log_.info("About to run tasks...");
  last_query_ = parts_.clock.now();
  json tasks = json::array();
  try {
    tasks = fetch_tasks();
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Query error!", e);
  }
  for (const auto& task : tasks) {
    if (!is_running_) {
      log_.info("Aborting the remaining tasks...");
      return;
    }
    parts_.watchdog.heartbeat();
    // The id goes into the path of the task's reports.
    const json pk = task.is_object() ? task.value("pk", json(nullptr)) : json(nullptr);
    if (!is_plain_id(pk)) {
      std::string shown = pk.dump(-1, ' ', true, json::error_handler_t::replace);
      if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
      log_.error("Remote task refused: its id {} is neither an integer nor a plain identifier; it is not run and "
                 "nothing is reported for it",
                 shown);
      continue;
    }
    // Identifiers only: a task carries parameters, a download URL and a
    // signature, and logs go into troubleshooting archives.
    log_.info("Running remote task {}", task_identity(task));
    if (parts_.run_task) {
      parts_.run_task(task);
    } else {
      TaskRunner(parts_.api, parts_.config, name(), task, parts_.run_doctor).start();
    }
  }
}

bool TaskManager::handle_inactivity_interval() {
  log_.debug("Tasks check finished, waiting for the next loop...");
  const auto pause = std::min<seconds>(seconds(parts_.config.query_interval()), MAX_TIME_WAITING_LOOP);
  log_.debug("The agent will run the main loop at {}", get_fmt_datetime(parts_.clock.now() + pause));
  // One wait, not one-second steps: a stop ends it at once all the same.
  return is_running_.pause(parts_.clock, pause);
}

}  // namespace holdra
