#include "core/deploy/deploy_scheduler.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/host_files.h"
#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"
#include "core/keys/key_store.h"
#include "core/python/python_host.h"
#include "core/server/holdraapi.h"
#include "core/server/http_session_manager.h"
#include "core/server/jwt.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {

std::string uuid_text(const HoldraConfig& config) { return config.invid().value_or("None"); }

std::string flag_text(const std::optional<bool>& flag) { return flag ? (*flag ? "True" : "False") : "None"; }

}  // namespace

fs::path deploy_scheduler_file(const fs::path& app_path) { return app_path / "var" / "deploy_scheduler.json"; }
fs::path deployment_lock_file(const fs::path& app_path) { return app_path / "var" / "deployment.lock"; }

// ---------------------------------------------------------------------------
// ActionGetter

ActionGetter::ActionGetter(HoldraConfig& config, DeployContext& context)
    : config_(config), context_(context), log_(deployment_logger()) {}

void ActionGetter::clear_deploy_temp() {
  std::error_code ec;
  fs::remove_all(context_.temp_folder(), ec);
  if (ec) log_->warning("agent_uuid: {} - Could not empty {}: {}", uuid_text(config_), context_.temp_folder().string(),
                        ec.message());
}

ActionList ActionGetter::get_actions() {
  const std::string prefix = fmt::format("agent_uuid: {}", uuid_text(config_));
  time_to_retry_in_seconds.reset();
  should_ask_for_more_packages.reset();
  clear_deploy_temp();
  const std::optional<std::string> invid = config_.invid();
  if (!invid) {
    log_->info("{} - We have no uuid, so we won't ask for actions", prefix);
    return {};
  }
  HoldraAPI& api = context_.api;
  json results = json::array();
  try {
    std::optional<https_context_manager> https_first;
    if (HttpSessionManager* manager = api.http_session_manager()) https_first.emplace(*manager);
    const json payload = api.get_deploys(*invid);
    const json code = payload.value("server_response_code", json(nullptr));
    if (code != 200) {
      log_->info("{} - Response code different from 200", prefix);
      if (code == 429) {
        const auto delay = retry_after_seconds(payload.value("retry-after", json(nullptr)), context_.clock.now(), 0,
                                               MAXIMUM_RETRY_AFTER);
        if (delay) {
          time_to_retry_in_seconds = std::max<long long>(*delay, MIN_TIME_FOR_RETRIES);
          log_->info("{} - 429 code, will retry after {} seconds (as said)", prefix, *time_to_retry_in_seconds);
        }
        return {};
      }
      if (code == 404) {
        log_->info("{} - Response was 404 not found. We assume that means that the endpoint is not possible to "
                   "access. Deployment will be deactivated until we get the flag from inventory to turn it on",
                   prefix);
        config_.set_software_deployment(false);
        return {};
      }
      throw HoldraAPIException("Api failed in an unexpected way");
    }
    const json more = payload.value("more_packages", json(nullptr));
    if (more.is_boolean()) should_ask_for_more_packages = more.get<bool>();
    results = payload.value("results", json::array());
    if (!results.is_array()) throw HoldraAPIException("The action list's results are not a list");
    if (!api.safe_route_for_deployment()) {
      log_->warning("{} - Agent won't execute actions since we are running through an unsafe route!", prefix);
      return {};
    }
  } catch (const JwtInvalidSignatureError& e) {
    log_->log(LogLevel::ERROR,
              prefix + " - Couldn't verify signature from token. It has either a different secret key or is for a "
                       "different agent",
              e);
    return {};
  } catch (const ExpiredTokenException& e) {
    log_->log(LogLevel::ERROR, prefix + " - Token has expired.", e);
    return {};
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, prefix + " - Error obtaining deploys", e);
    return {};
  }
  ActionList actions;
  for (const json& record : results) {
    try {
      json data = record;
      if (!data.is_object()) throw HoldraError("An action record must be a JSON object");
      data["agent_uuid"] = *invid;
      actions.push_back(std::make_unique<DeployAction>(std::move(data), context_));
    } catch (const std::exception& e) {
      log_->log(LogLevel::ERROR, prefix + " - An action of the list cannot be used", e);
    }
  }
  return actions;
}

ActionList ActionGetter::notify_old_actions(bool must_finish_running_actions) {
  log_->info("agent_uuid: {} - Checking older actions", uuid_text(config_));
  ActionList all = DeployAction::load_old_actions(context_);
  for (auto& action : all) action->manage_reload(must_finish_running_actions);
  return all;
}

ActionList ActionGetter::reload_old_actions(bool must_finish_running_actions) {
  ActionList all = notify_old_actions(must_finish_running_actions);
  std::vector<DeployAction*> ready;
  for (auto& action : all) {
    if (action->status() == AGENT_READY && action->can_continue()) ready.push_back(action.get());
  }
  auto [to_run, to_stop] = get_on_disk_actions_to_execute(all, ready);
  for (DeployAction* action : to_stop) {
    action->set_can_continue(false);
    action->save_current_state_to_disk();
  }
  ActionList out;
  for (auto& action : all) {
    if (std::find(to_run.begin(), to_run.end(), action.get()) != to_run.end()) out.push_back(std::move(action));
  }
  return out;
}

std::pair<std::vector<DeployAction*>, std::vector<DeployAction*>> ActionGetter::get_on_disk_actions_to_execute(
    const ActionList& all, const std::vector<DeployAction*>& ready) {
  std::vector<DeployAction*> to_run;
  std::vector<DeployAction*> to_stop;
  auto log = deployment_logger();
  for (DeployAction* action : ready) {
    const json order = action->order();
    if (order == 1) {
      to_run.push_back(action);
      continue;
    }
    const json package = action->package_execution_id();
    if (!order.is_number_integer() || package.is_null()) continue;
    const DeployAction* before = nullptr;
    for (const auto& other : all) {
      if (other->package_execution_id() == package && other->order().is_number_integer() &&
          other->order().get<long long>() == order.get<long long>() - 1) {
        before = other.get();
        break;
      }
    }
    if (before == nullptr) {
      log->info("{}", action->prefixed("No action before"));
      continue;
    }
    if (before->status() == AGENT_SUCCESS ||
        (is_failed_state(before->status()) && before->behavior() == ACTION_CONTINUE_IF_ERROR)) {
      to_run.push_back(action);
    } else if (before->status() != AGENT_READY) {
      to_stop.push_back(action);
    }
  }
  return {to_run, to_stop};
}

bool ActionGetter::any_action_running() {
  for (const auto& action : DeployAction::load_old_actions(context_)) {
    if (action->status() == AGENT_RUNNING) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// DeployOnDiskActionManager

DeployOnDiskActionManager::DeployOnDiskActionManager(ActionGetter& getter)
    : getter_(getter), log_(deployment_logger()) {}

ActionList DeployOnDiskActionManager::run() {
  const auto now = getter_.context().clock.now();
  if (!last_reload_) {
    log_->info("First time during this restart running deploy. We will check older actions");
    last_reload_ = now;
    return getter_.reload_old_actions(true);
  }
  if (now - *last_reload_ >= std::chrono::hours{24}) {
    log_->info("Enough time has passed since last time we checked older actions. We will check older actions");
    last_reload_ = now;
    return getter_.reload_old_actions(true);
  }
  log_->info(
      "Not first time during restart. We will check older actions only to notify those that we haven't had any "
      "confirmation");
  getter_.notify_old_actions(true);
  return {};
}

// ---------------------------------------------------------------------------
// DeployScheduler

DeployScheduler::DeployScheduler(ActionGetter& getter)
    : getter_(getter), on_disk_(getter), log_(deployment_logger()) {
  try {
    const std::optional<json> saved = read_json_file(deploy_scheduler_file(getter_.context().app_path), false, true);
    if (saved && saved->is_object() && (*saved)["last_run"].is_string())
      last_run_ = format_str_to_datetime((*saved)["last_run"].get<std::string>());
  } catch (const std::exception& e) {
    log_->log(LogLevel::WARNING, "The deployment scheduler's file cannot be read; it never ran", e);
    last_run_.reset();
  }
}

std::string DeployScheduler::prefixed(std::string_view message) const {
  return fmt::format("agent_uuid = {} - {}", uuid_text(getter_.config()), message);
}

bool DeployScheduler::should_run_now() {
  long long interval = first_run_ ? getter_.config().first_deploy_time_min()
                                  : getter_.config().software_deployment_query_interval();
  if (getter_.time_to_retry_in_seconds) interval = *getter_.time_to_retry_in_seconds;
  if (!last_run_) return true;
  return *last_run_ + std::chrono::seconds{interval} < getter_.context().clock.now();
}

bool DeployScheduler::should_run_on_demand() {
  if (!getter_.config().software_deployment_enabled()) {
    log_->warning("{}", prefixed("Software Deployment is not available on this agent"));
    return false;
  }
  log_->info("{}", prefixed("Deploy scheduler set on demand, checking if there are running actions..."));
  if (getter_.any_action_running()) {
    log_->warning("{}", prefixed("There are actions currently running, we have to wait for them to finish to check for "
                                 "new actions!"));
    return false;
  }
  return true;
}

std::pair<ActionList, bool> DeployScheduler::ask_for_actions() {
  log_->info("{}", prefixed("Deployment actions will be checked"));
  ActionList actions = getter_.get_actions();
  ++queries_;
  log_->info("{}", prefixed(fmt::format("Actions requested (total requests in this loop: {})", queries_)));
  const bool more = getter_.should_ask_for_more_packages.value_or(false);
  const bool limit = queries_ >= MAXIMUM_REQUESTS_FOR_MORE_PACKAGES_PER_LOOP;
  if (!actions.empty() && more && !limit) {
    log_->info("{}", prefixed("I have to ask again for actions after this one"));
    return {std::move(actions), true};
  }
  log_->info("{}", prefixed(fmt::format(
                       "Won't ask for actions after this one. Server has more packages? {}. Maximum requests per loop "
                       "reached? {}",
                       flag_text(getter_.should_ask_for_more_packages), limit ? "True" : "False")));
  return {std::move(actions), false};
}

void DeployScheduler::run(bool on_demand, const std::function<void()>& progress) {
  // For this pass only: the context outlives the caller's callback.
  DeployContext& context = getter_.context();
  context.progress = progress;
  struct Forget {
    DeployContext& context;
    ~Forget() { context.progress = nullptr; }
  } forget{context};
  try {
    const auto started = getter_.context().clock.now();
    log_->info("{}", prefixed("Checking if deployment actions should be checked"));
    if (!PythonHost::available()) {
      log_->error("{}", prefixed(PYTHON_UNAVAILABLE_MESSAGE));
      return;
    }
    if (on_demand && !should_run_on_demand()) {
      log_->info("{}", prefixed("Deployment is already running, so we can't run it right now"));
      return;
    }
    if (!should_run_now()) {
      log_->info("{}", prefixed("We won't check actions"));
      return;
    }
    std::error_code ec;
    fs::create_directories(getter_.context().var(), ec);
    const auto lock = FileLock::try_acquire(deployment_lock_file(getter_.context().app_path));
    if (!lock) {
      log_->info("{}", prefixed("Another process is running deployment actions now; this pass leaves them alone"));
      return;
    }
    run_pass(started);
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, prefixed("Exception while running deployment"), e);
  } catch (...) {
    log_->error("{}", prefixed("Exception while running deployment"));
  }
}

void DeployScheduler::run_pass(Clock::wall_time started) {
  ActionList actions = on_disk_.run();
  bool keep_asking = true;
  queries_ = 0;
  while (keep_asking) {
    if (actions.empty()) {
      std::tie(actions, keep_asking) = ask_for_actions();
    } else {
      log_->info("{}", prefixed("Running old actions before asking for new ones"));
      keep_asking = false;
    }
    if (actions.empty()) {
      log_->info("{}", prefixed("No deployment actions for this agent to run"));
      break;
    }
    Package package(std::move(actions));
    actions.clear();
    if (package.prepare_actions()) package.run_actions(&getter_.config());
    log_->info("{}", prefixed("Before finishing this package, we will check if we have to notify any older, non "
                              "notified actions"));
    getter_.notify_old_actions(false);
  }
  last_run_ = started;
  first_run_ = false;
  write_json_file(deploy_scheduler_file(getter_.context().app_path), json{{"last_run", get_fmt_datetime(started)}},
                  false, true);
}

}  // namespace holdra
