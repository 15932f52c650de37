#include "core/runtime/task_runner.h"

#include <fmt/format.h>

#include "core/base/config.h"
#include "core/base/digest.h"
#include "core/base/logger.h"
#include "core/keys/crypto.h"
#include "core/python/python_host.h"
#include "core/server/holdraapi.h"

namespace holdra {

namespace {

std::string text_at(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return "";
  return record[key].get<std::string>();
}

// A download address as logged: without its query, which may carry a token.
std::string address_shown(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

TaskRunner::TaskRunner(HoldraAPI& api, const HoldraConfig& config, const std::string& log_name, json task,
                       std::function<json()> run_doctor)
    : api_(api),
      config_(config),
      log_(get_logger(log_name)),
      task_(std::move(task)),
      run_doctor_(std::move(run_doctor)) {}

std::string TaskRunner::name() const {
  if (task_.is_object() && task_.contains("name") && !task_["name"].is_null())
    return task_["name"].is_string() ? task_["name"].get<std::string>() : task_["name"].dump();
  return "None";
}

// Parameters can hold anything the server's users typed, and logs travel in
// troubleshooting archives: their names only.
std::string TaskRunner::params_shown() const {
  if (!task_.is_object() || !task_.contains("params") || !task_["params"].is_object()) return "None";
  std::string names;
  for (const auto& [key, value] : task_["params"].items()) names += (names.empty() ? "" : ", ") + key;
  return "{" + names + "}";
}

void TaskRunner::start() {
  notify(TASK_PENDING);
  notify(TASK_RUNNING);
  bool done = false;
  try {
    done = run_task();
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, fmt::format("Failed to complete task: {}", e.what()), e);
    stderr_ = e.what();
  }
  notify(done ? TASK_DONE : TASK_FAILED);
}

void TaskRunner::notify(int status) {
  const json pk = task_.is_object() && task_.contains("pk") ? task_["pk"] : json(nullptr);
  // The outputs (which may hold anything the module printed) by size only.
  const auto size = [](const std::optional<std::string>& text) {
    return text ? fmt::format("({} bytes)", text->size()) : std::string("None");
  };
  log_->debug("Notify TaskID #{}: Status={} stdOUT: {} stdERR: {}", pk.is_string() ? pk.get<std::string>() : pk.dump(),
              status, size(stdout_), size(stderr_));
  try {
    api_.notify(pk, status, stdout_ ? json(*stdout_) : json(nullptr), stderr_ ? json(*stderr_) : json(nullptr));
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "Task notification failed", e);
  }
}

bool TaskRunner::run_task() {
  PythonRunResult result;
  try {
    PythonRun request;
    request.main_source = download_and_verify();
    request.module_name = TASK_MODULE_NAME;
    request.entry = PythonRun::Entry::task_function;
    request.encrypted = false;
    json params = task_.is_object() && task_.contains("params") ? task_["params"] : json(nullptr);
    request.api_values = {{"config", script_config_values(config_)}, {"task_data", task_}, {"params", params}};
    request.call = [this](const std::string& name, const json& args) { return call(name, args); };
    result = PythonHost::instance().run(request);
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, fmt::format("Task <{}> execution failed with params: {}", name(), params_shown()), e);
    stderr_ = e.what();
    return false;
  }
  stdout_ = result.captured_stdout;
  if (result.outcome != PythonRunResult::Outcome::returned) {
    log_->error("Task <{}> running failed with params: {}", name(), params_shown());
    stderr_ = result.trace;
    return false;
  }
  stderr_ = result.captured_stderr;
  return stderr_->empty();
}

std::string TaskRunner::download_and_verify() {
  const std::string url = text_at(task_, "url");
  if (url.empty()) throw HoldraError("Task has no module to download");
  log_->info("Downloading task module {} as {}", address_shown(url), TASK_MODULE_NAME);
  HttpRequest request;
  request.timeout = std::chrono::seconds{HoldraAPI::TIMEOUT};
  request.deadline = TASK_DOWNLOAD_DEADLINE;
  request.max_body_bytes = MAX_TASK_MODULE_BYTES;
  const HttpResponse response =
      download_with_active_url_retry(api_, url, request, [this, &url](const std::string& retry_url) {
        log_->error("Error getting task module from url: {}", address_shown(url));
        log_->info("Trying to get task module with active url: {}", address_shown(retry_url));
      });
  try {
    verify(response.body);
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "The task module did not pass its checks", e);
    throw HoldraError(TASK_DOWNLOAD_FAILED);
  }
  log_->info("Download done!");
  return response.body;
}

void TaskRunner::verify(const std::string& body) {
  const std::optional<std::string> public_key = api_.key_store().get_server_public_key();
  if (!public_key) {
    log_->info("We have no public key, so we can't verify the task sent");
    throw HoldraError("Agent has no public key");
  }
  const std::string hash = text_at(task_, "hash_sha256");
  const std::string signature = text_at(task_, "signature");
  if (hash.empty() || signature.empty()) {
    log_->warning("Agent has a public_key set but the task does not have a hash or a signature to validate the content.");
    throw HoldraError("Task has no hash or signature to validate file content");
  }
  if (!constant_time_equal(sha256_hex(body), hash))
    throw HoldraError("Hashes differ between the one sent and the one we got from the file");
  validate_with_public_key_str(*public_key, hash, base64_decode(signature));
  log_->info("Looks like hash is correct");
}

json TaskRunner::call(const std::string& name, const json& args) {
  if (name == "api_headers") return api_.get_headers(args.value("extra_headers", json(nullptr)));
  if (name == "run_doctor") {
    if (!run_doctor_) throw HoldraError("The agent doctor is not available to this task");
    return run_doctor_();
  }
  throw HoldraError("unknown agent call: " + name);
}

}  // namespace holdra
