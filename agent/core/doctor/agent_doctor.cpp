#include "core/doctor/agent_doctor.h"

#include <cctype>
#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/keys/key_store.h"
#include "core/server/holdraapi.h"

namespace holdra {

namespace fs = std::filesystem;

fs::path troubleshooting_file_path(const fs::path& app_path) {
  return app_path / "var" / std::string(TROUBLESHOOTING_FILE_NAME);
}

AgentDoctor::AgentDoctor(DoctorEnvironment environment)
    : environment_(std::move(environment)), log_(get_logger(AGENT_LOG_NAME)) {
  try {
    config_ = std::make_unique<HoldraConfig>(environment_.app_path, environment_.version);
  } catch (const std::exception& e) {
    log_->log(LogLevel::WARNING, "The agent doctor runs without a configuration", e);
  }
}

AgentDoctor::~AgentDoctor() = default;

std::string AgentDoctor::check_title(const std::string& check_name) {
  std::string title = check_name.rfind("check_", 0) == 0 ? check_name.substr(6) : check_name;
  bool word_start = true;
  for (char& c : title) {
    if (c == '_') {
      c = ' ';
      word_start = true;
    } else {
      c = static_cast<char>(word_start ? std::toupper(static_cast<unsigned char>(c))
                                       : std::tolower(static_cast<unsigned char>(c)));
      word_start = false;
    }
  }
  return title;
}

void AgentDoctor::print_message(const std::string& text) {
  if (silent_) return;
  std::ostream& out = environment_.out ? *environment_.out : std::cout;
  out << text << "\n";
  out.flush();
}

std::unique_ptr<HoldraAPI> AgentDoctor::make_api(const std::string& base_url, bool must_find_next_proxy_apiserver) {
  if (environment_.make_api) return environment_.make_api(base_url, must_find_next_proxy_apiserver, *config_);
  HoldraApiEnvironment api_environment;
  api_environment.app_path = environment_.app_path;
  return std::make_unique<HoldraAPI>(base_url, config_->proxy_discovery_enabled(), config_->proxy_pac_file_url(),
                                     std::vector<std::string>{}, config_->verify_certificates(),
                                     must_find_next_proxy_apiserver, config_->on_premise_agent(), api_environment);
}

void AgentDoctor::set_checks(std::vector<Check> platform_checks) { checks_ = std::move(platform_checks); }

AgentDoctor::Check AgentDoctor::shared_check(const std::string& name) {
  if (name == "check_service") return {name, [this] { return check_service(); }};
  if (name == "check_config_files") return {name, [this] { return std::get<0>(check_config_files()); }};
  if (name == "check_available_disk_space") return {name, [this] { return check_available_disk_space(); }};
  if (name == "check_instance_connection") return {name, [this] { return check_instance_connection().first; }};
  if (name == "check_agent_recovery") return {name, [this] { return std::get<0>(check_agent_recovery()); }};
  if (name == "check_agent") return {name, [this] { return check_agent(); }};
  throw HoldraError("no shared doctor check named " + name);
}

AgentDoctor::ConfigFiles AgentDoctor::check_config_files() {
  const auto is_file = [this](std::string_view relative) {
    std::error_code ec;
    return fs::is_regular_file(environment_.app_path / fs::path(std::string(relative)), ec);
  };
  const bool config = is_file("etc/config");
  const bool secret = is_file(SECRET_KEY_PATH);
  const bool public_key = is_file(SERVER_PUBLIC_PATH);
  print_message(config ? "\tConfig file: Success" : "\tWarning: Missing config file");
  print_message(secret ? "\tSecret key file: Success" : "\tWarning: Missing secret_key file");
  print_message(public_key ? "\tPublic key file: Success" : "\tWarning: Missing public_key file");
  return {config && secret && public_key, config, secret, public_key};
}

bool AgentDoctor::check_available_disk_space() {
  long long available = 0;
  const json storages = storage_records();
  if (storages.is_array()) {
    for (const auto& storage : storages) {
      if (storage.is_object() && storage.contains("available") && storage["available"].is_number())
        available += storage["available"].get<long long>();
    }
  }
  if (available == 0 || available < MINIMUM_AVAILABLE_DISK_SPACE_IN_MB) {
    print_message(fmt::format("\tWarning: Less than {}mb free", MINIMUM_AVAILABLE_DISK_SPACE_IN_MB));
    return false;
  }
  print_message("\tAvailable disk space: Success");
  return true;
}

AgentDoctor::Connection AgentDoctor::check_instance_connection() {
  if (!config_) return {false, nullptr};
  const std::string main_url = config_->holdra_url();
  std::vector<std::string> urls{main_url};
  for (const auto& url : config_->alternative_urls()) urls.push_back(url);
  for (const auto& url : urls) {
    const auto started = std::chrono::steady_clock::now();
    bool answered = false;
    try {
      const auto response = make_api(url, false)->get_validate_server();
      answered = response && response->ok();
    } catch (const std::exception& e) {
      log_->log(LogLevel::DEBUG, "The server check failed on " + url, e);
    }
    log_->debug("Instance validation on {} took {} seconds", url,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (answered) {
      print_message(fmt::format("\tInfo: {} success", url));
      active_url_ = url;
      return {true, url == main_url ? json(true) : json(nullptr)};
    }
    print_message(fmt::format("\tWarning: {} fail", url));
  }
  return {false, nullptr};
}

bool AgentDoctor::check_agent() {
  if (!config_ || !active_url_) return false;
  const json answer = make_api(*active_url_, true)->get_agent_status();
  std::string word = "Not Found";
  bool passed = false;
  if (answer.is_object()) {
    std::string status;
    if (answer.contains("agent_status") && answer["agent_status"].is_string())
      status = ascii_lower(answer["agent_status"].get<std::string>());
    if (status == "tracked") {
      word = "Found";
      passed = true;
    } else if (status != "not found") {
      word = "Untracked";
      passed = true;
    }
  }
  print_message("\tAgent: " + word);
  return passed;
}

void AgentDoctor::run_checks(bool to_json) {
  if (to_json) {
    write_troubleshooting_file();
    return;
  }
  for (const auto& check : checks_) {
    if (check.name == "check_agent" && !active_url_) continue;
    print_message(fmt::format("\nRunning Validation: {}", check_title(check.name)));
    bool passed = false;
    try {
      passed = check.run();
    } catch (const std::exception& e) {
      log_->log(LogLevel::ERROR, fmt::format("An error occurred running {}", check.name), e);
    }
    print_message(passed ? "Passed" : "Failed");
  }
  const auto last = config_ ? config_->last_report() : std::nullopt;
  const auto next = config_ ? config_->next_report() : std::nullopt;
  const auto invid = config_ ? config_->invid() : std::nullopt;
  std::string os_name;
  try {
    os_name = get_operating_system_full_name();
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "The operating system's name could not be read", e);
  }
  print_message(fmt::format("\nLast report: {}", last ? get_fmt_datetime(*last) : "Not yet reported"));
  print_message(fmt::format("Next report: {}", next ? get_fmt_datetime(*next) : "Not specified"));
  print_message(fmt::format("Operating System: {}", os_name));
  print_message(fmt::format("Agent ID: {}", invid.value_or("None")));
}

json AgentDoctor::write_troubleshooting_file() {
  const json record = get_troubleshooting_data();
  fs::create_directories(environment_.app_path / "var");
  write_json_file(troubleshooting_file_path(environment_.app_path), record, false, false);
  return record;
}

json AgentDoctor::guarded(const std::string& name, const std::function<json()>& check, json fallback) {
  try {
    return check();
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, fmt::format("An error occurred running {}", name), e);
    return fallback;
  }
}

json AgentDoctor::get_troubleshooting_data() {
  // The record is made silently, whatever the doctor printed before.
  silent_ = true;
  // The keys in the record's order; the checks fill them in the file mode's order.
  json record = json::object();
  for (const char* key : {"service", "config_files", "free_space", "url", "is_main_url", "recovery_tasks",
                          "agent_id", "last_report", "next_report", "operating_system"})
    record[key] = nullptr;
  record["config_files"] = guarded("check_config_files", [this] {
    const auto [all, config, secret, public_key] = check_config_files();
    return json{{"config", config}, {"secret_key", secret}, {"public_key", public_key}};
  }, json{{"config", false}, {"secret_key", false}, {"public_key", false}});
  record["recovery_tasks"] = guarded("check_agent_recovery", [this] {
    const auto [both, periodic, startup] = check_agent_recovery();
    return json{{"startup", startup}, {"periodic", periodic}};
  }, json{{"startup", false}, {"periodic", false}});
  const auto connection = guarded("check_instance_connection", [this] {
    const auto [answered, is_main] = check_instance_connection();
    return json{answered, is_main};
  }, json{false, nullptr});
  record["url"] = active_url_ ? json(*active_url_) : json(nullptr);
  record["is_main_url"] = connection[1];
  record["service"] = guarded("check_service", [this] { return json(check_service()); }, false);
  record["free_space"] = guarded("check_available_disk_space", [this] { return json(check_available_disk_space()); },
                                 false);
  if (config_) {
    const auto invid = config_->invid();
    const auto last = config_->last_report();
    const auto next = config_->next_report();
    record["agent_id"] = invid ? json(*invid) : json(nullptr);
    record["last_report"] = last ? json(get_fmt_datetime(*last)) : json(nullptr);
    record["next_report"] = next ? json(get_fmt_datetime(*next)) : json(nullptr);
  }
  record["operating_system"] =
      guarded("get_operating_system_full_name", [this] { return json(get_operating_system_full_name()); }, "");
  add_platform_data(record);
  return record;
}

}  // namespace holdra
