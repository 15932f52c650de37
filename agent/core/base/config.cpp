#include "core/base/text_utils.h"
#include "core/base/config.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "core/base/platform.h"
#include "core/base/server_utils.h"
#include "core/base/time_utils.h"

namespace holdra {

namespace {

struct InventoryKey {
  const char* key;
  bool required;
  json fallback;  // used when absent (and as the reset value after a failed read)
};

// etc/inventory.conf, in the order the agent writes it. max_random_time_normal_report
// defaults to half the inventory interval and is filled in after reading.
const std::vector<InventoryKey>& inventory_keys() {
  static const std::vector<InventoryKey> keys = {
      {"urls_full_info", false, json::object()},
      {"alternative_urls", true, json::array()},
      {"report_counter", true, 0},
      {"sending_inventory_in_process", false, false},
      {"query_interval", true, MINIMUM_QUERY_INTERVAL},
      {"encrypt_inventory", false, false},
      {"inventory_interval", true, MINIMUM_INVENTORY_INTERVAL},
      {"metering_interval", false, MINIMUM_METERING_INTERVAL},
      {"metering_enabled", false, true},
      {"resource_metering_interval", false, MINIMUM_RESOURCE_METERING_INTERVAL},
      {"resource_metering_enabled", false, false},
      {"update_metering_interval", false, MINIMUM_UPDATE_METERING_INTERVAL},
      {"update_metering_enabled", false, true},
      {"ad_request_enabled", false, false},
      {"ad_limit_request", false, DEFAULT_AD_LIMIT_REQUEST},
      {"max_random_time_normal_report", false, nullptr},
      {"max_random_time_failed_report", false, MAX_TIME_FAILED_REPORT},
      {"max_random_time_restart_report", false, MAX_TIME_RESTART_REPORT},
      {"software_deployment_enabled", false, false},
      {"software_deployment_query_interval", false, DEFAULT_DEPLOYMENT_QUERY_INTERVAL},
      {"log_level", false, "DEBUG"},
  };
  return keys;
}

// etc/config keys written back, in order; attribute names differ for two of them.
constexpr const char* CONFIG_WRITE_ORDER[] = {
    "server_proto",          "server_url", "server_port",         "proxy_id",          "proxy_discovery_enabled",
    "proxy_pac_url",         "geolocation", "timeout_to_restart", "verify_certificates", "unsafe_deployment",
    "first_deploy_time_min", "on_premise_agent"};

bool is_int(const json& v) { return v.is_number_integer(); }

// The value's kind fits the attribute's current kind (integers and null where
// the attribute allows them); a server answer of another kind is not adopted.
bool same_kind(const json& current, const json& value, std::string_view key) {
  if (value.is_null()) return true;
  if (key == "ad_limit_request" || key == "proxy_id") return value.is_number_integer();
  if (key == "log_level") return value.is_string() && log_level_from_name(value.get<std::string>()).has_value();
  if (current.is_null()) return true;
  if (current.is_boolean()) return value.is_boolean();
  if (current.is_number_integer()) return value.is_number_integer();
  if (current.is_string()) return value.is_string();
  if (current.is_array()) return value.is_array();
  if (current.is_object()) return value.is_object();
  return current.type() == value.type();
}

std::string to_text(const json& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

std::string format_holdra_url(std::string_view proto, std::string_view host, std::string_view port) {
  return fmt::format("{}://{}:{}", proto, host, port);
}

std::optional<std::string> get_agent_id(const std::filesystem::path& app_path) {
  auto doc = read_json_file(app_path / ETC_DIR_NAME / INVID_FILE_NAME, false, false);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("invid");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

HoldraConfig::HoldraConfig(std::filesystem::path app_path, std::string agent_version, UrlProbe probe)
    : app_path_(std::move(app_path)),
      agent_version_(std::move(agent_version)),
      probe_(std::move(probe)),
      log_(*get_logger("config")) {
  std::lock_guard lock(mutex_);
  read_config_file();
  read_invid_file();
  read_inventory_file();
  read_timings_file();
}

std::filesystem::path HoldraConfig::pidfile() const { return app_path_ / RUN_DIR_NAME / PID_FILE_NAME; }
std::filesystem::path HoldraConfig::get_config_path(std::string_view name) const {
  return app_path_ / ETC_DIR_NAME / name;
}

void HoldraConfig::read_config_file() {
  auto doc = read_json_file(get_config_path(CONFIG_FILE_NAME), true, true);
  if (!doc || !doc->is_object()) throw ConfigError("Failed to read config file. Can't go on without it");
  const json& c = *doc;
  auto text = [&](const char* key) -> std::string {
    auto it = c.find(key);
    if (it == c.end() || it->is_null()) throw ConfigError(fmt::format("Missing key {} in config file", key));
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();  // a port written as a number
    throw ConfigError(fmt::format("Invalid value of {} in config file", key));
  };
  auto value = [&](const char* key, json fallback) -> json {
    auto it = c.find(key);
    if (it == c.end()) return fallback;
    if (!fallback.is_null() && !same_kind(fallback, *it, key)) {
      log_.warning("Invalid value of {} in config file, using {}", key, fallback.dump());
      return fallback;
    }
    return *it;
  };
  config_ = json::object();
  config_["server_proto"] = text("server_proto");
  config_["server_url"] = text("server_url");
  config_["server_port"] = text("server_port");
  config_["proxy_id"] = value("proxy_id", nullptr);
  if (!config_["proxy_id"].is_null() && !config_["proxy_id"].is_number_integer()) config_["proxy_id"] = nullptr;
  config_["proxy_discovery_enabled"] = value("proxy_discovery_enabled", false);
  config_["proxy_pac_url"] = value("proxy_pac_url", value("proxy_pac_file_url", ""));
  config_["geolocation"] = value("geolocation", true);
  config_["timeout_to_restart"] = value("timeout_to_restart", 1440);
  config_["verify_certificates"] = value("verify_certificates", true);
  config_["unsafe_deployment"] = value("unsafe_deployment", false);
  config_["first_deploy_time_min"] = value("first_deploy_time_min", MINIMUM_DEPLOYMENT_RESTART_TIME);
  config_["on_premise_agent"] = value("on_premise_agent", false);
  config_["query_interval"] = value("query_interval", MINIMUM_QUERY_INTERVAL);
  config_["inventory_interval"] = value("inventory_interval", MINIMUM_INVENTORY_INTERVAL);
  config_["alternative_urls"] = value("alternative_urls", json::array());
}

void HoldraConfig::read_invid_file() {
  try {
    auto doc = read_json_file(get_config_path(INVID_FILE_NAME), true, true);
    if (!doc || !doc->is_object()) throw ConfigError("invid file cannot be read");
    auto it = doc->find("invid");
    if (it == doc->end()) throw ConfigError("invid file has no invid");
    invid_ = it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    // The identifier is what matters here (losing it registers the computer
    // again as a new one): the two values that etc/inventory.conf supersedes
    // are read leniently, a value of another kind (a stray null) as its default.
    const json counter = doc->value("report_counter", json(0));
    report_counter_ = counter.is_number_integer() || counter.is_null() ? counter : json(0);
    const json sending = doc->value("sending_inventory_in_process", json(false));
    sending_inventory_in_process_ = sending.is_boolean() && sending.get<bool>();
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to process the invid file", e);
    log_.info("Running with default invid values");
    invid_.reset();
    report_counter_ = 0;
    sending_inventory_in_process_ = false;
  }
}

void HoldraConfig::read_inventory_file() {
  const auto path = get_config_path(INVENTORY_FILE_NAME);
  auto doc = read_json_file(path, false, true);
  const bool first_read_failed = !doc.has_value();
  if (first_read_failed) doc = read_json_file(path, true, true);

  inventory_ = json::object();
  try {
    if (!doc || !doc->is_object()) throw ConfigError("inventory configuration file cannot be read");
    for (const auto& k : inventory_keys()) {
      auto it = doc->find(k.key);
      if (it == doc->end()) {
        if (k.required) throw ConfigError(fmt::format("Missing key {}", k.key));
        inventory_[k.key] = k.fallback;
      } else {
        if (!k.fallback.is_null() && !same_kind(k.fallback, *it, k.key))
          throw ConfigError(fmt::format("Invalid value of {}", k.key));
        inventory_[k.key] = *it;
      }
    }
    if (inventory_["max_random_time_normal_report"].is_null())
      inventory_["max_random_time_normal_report"] =
          *clamped_seconds(inventory_["inventory_interval"], MINIMUM_INVENTORY_INTERVAL, MAXIMUM_SERVER_INTERVAL) / 2;
    report_counter_ = inventory_["report_counter"];
    sending_inventory_in_process_ = inventory_["sending_inventory_in_process"].get<bool>();
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to process the intentory configuration file", e);
    log_.info("Running with default intentory configuration values");
    json alternative = config_["alternative_urls"];
    json full_info = json::object();
    if (doc && doc->is_object() && doc->contains("alternative_urls") && (*doc)["alternative_urls"].is_array()) {
      alternative = (*doc)["alternative_urls"];
      if (doc->contains("urls_full_info") && (*doc)["urls_full_info"].is_object())
        full_info = (*doc)["urls_full_info"];
    }
    inventory_ = json::object();
    for (const auto& k : inventory_keys()) inventory_[k.key] = k.fallback;
    inventory_["urls_full_info"] = full_info;
    inventory_["alternative_urls"] = alternative;
    inventory_["max_random_time_normal_report"] = MINIMUM_INVENTORY_INTERVAL / 2;
    report_counter_ = 0;
    sending_inventory_in_process_ = false;
  }
  if (first_read_failed) {
    report_counter_ = nullptr;
    sending_inventory_in_process_ = false;
  }
  inventory_["report_counter"] = report_counter_;
  inventory_["sending_inventory_in_process"] = sending_inventory_in_process_;
}

void HoldraConfig::read_timings_file() {
  try {
    auto doc = read_json_file(get_config_path(TIMINGS_FILE_NAME), true, true);
    if (!doc || !doc->is_object()) throw ConfigError("timings file cannot be read");
    auto stamp = [&](const char* key) -> std::optional<time_point> {
      auto v = doc->value(key, json());
      if (v.is_null()) return std::nullopt;
      if (!v.is_string()) throw ConfigError(fmt::format("{} is not a time stamp", key));
      return format_str_to_datetime(v.get<std::string>());
    };
    next_report_ = stamp("next_report");
    last_report_ = stamp("last_report");
    auto v = doc->value("version", json());
    timings_version_ = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Failed to process the timings file", e);
    next_report_.reset();
    last_report_.reset();
    timings_version_.reset();
  }
}

// ---- getters ----

std::string HoldraConfig::server_proto() const {
  std::lock_guard lock(mutex_);
  return config_["server_proto"].get<std::string>();
}
std::string HoldraConfig::server_url() const {
  std::lock_guard lock(mutex_);
  return config_["server_url"].get<std::string>();
}
std::string HoldraConfig::server_port() const {
  std::lock_guard lock(mutex_);
  return config_["server_port"].get<std::string>();
}
std::string HoldraConfig::holdra_url_locked() const {
  return format_holdra_url(config_["server_proto"].get<std::string>(), config_["server_url"].get<std::string>(),
                           config_["server_port"].get<std::string>());
}
std::string HoldraConfig::holdra_url() const {
  std::lock_guard lock(mutex_);
  return holdra_url_locked();
}
json HoldraConfig::proxy_id() const {
  std::lock_guard lock(mutex_);
  return config_["proxy_id"];
}
bool HoldraConfig::proxy_discovery_enabled() const {
  std::lock_guard lock(mutex_);
  return config_["proxy_discovery_enabled"].get<bool>();
}
std::string HoldraConfig::proxy_pac_file_url() const {
  std::lock_guard lock(mutex_);
  return config_["proxy_pac_url"].get<std::string>();
}
bool HoldraConfig::geolocation_active() const {
  std::lock_guard lock(mutex_);
  return config_["geolocation"].get<bool>();
}
int HoldraConfig::timeout_to_restart() const {
  std::lock_guard lock(mutex_);
  return config_["timeout_to_restart"].get<int>();
}
bool HoldraConfig::verify_certificates() const {
  std::lock_guard lock(mutex_);
  return config_["verify_certificates"].get<bool>();
}
bool HoldraConfig::unsafe_deployment() const {
  std::lock_guard lock(mutex_);
  return config_["unsafe_deployment"].get<bool>();
}
int HoldraConfig::first_deploy_time_min() const {
  std::lock_guard lock(mutex_);
  return config_["first_deploy_time_min"].get<int>();
}
bool HoldraConfig::on_premise_agent() const {
  std::lock_guard lock(mutex_);
  return config_["on_premise_agent"].get<bool>();
}
std::optional<std::string> HoldraConfig::invid() const {
  std::lock_guard lock(mutex_);
  return invid_;
}
json HoldraConfig::report_counter() const {
  std::lock_guard lock(mutex_);
  return report_counter_;
}
bool HoldraConfig::sending_inventory_in_process() const {
  std::lock_guard lock(mutex_);
  return sending_inventory_in_process_;
}
json HoldraConfig::inventory_value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = inventory_.find(key);
  return it == inventory_.end() ? json() : *it;
}
std::vector<std::string> HoldraConfig::alternative_urls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> urls;
  for (const auto& u : inventory_["alternative_urls"])
    if (u.is_string()) urls.push_back(u.get<std::string>());
  return urls;
}
json HoldraConfig::urls_full_info() const { return inventory_value("urls_full_info"); }
int HoldraConfig::interval_value(std::string_view key, int floor) const {
  // The file may hold what an earlier build stored unchecked (2^32 read as an
  // int is 0, and a pause of 0 seconds is a busy loop).
  return static_cast<int>(clamped_seconds(inventory_value(key), floor, MAXIMUM_SERVER_INTERVAL).value_or(floor));
}
bool HoldraConfig::bool_value(std::string_view key) const {
  auto v = inventory_value(key);
  return v.is_boolean() && v.get<bool>();
}
int HoldraConfig::query_interval() const { return interval_value("query_interval", MINIMUM_QUERY_INTERVAL); }
int HoldraConfig::inventory_interval() const {
  return interval_value("inventory_interval", MINIMUM_INVENTORY_INTERVAL);
}
int HoldraConfig::metering_interval() const { return interval_value("metering_interval", MINIMUM_METERING_INTERVAL); }
int HoldraConfig::resource_metering_interval() const {
  return interval_value("resource_metering_interval", MINIMUM_RESOURCE_METERING_INTERVAL);
}
int HoldraConfig::update_metering_interval() const {
  return interval_value("update_metering_interval", MINIMUM_UPDATE_METERING_INTERVAL);
}
int HoldraConfig::software_deployment_query_interval() const {
  return interval_value("software_deployment_query_interval", MINIMUM_DEPLOYMENT_QUERY_INTERVAL);
}
bool HoldraConfig::metering_enabled() const { return bool_value("metering_enabled"); }
bool HoldraConfig::resource_metering_enabled() const { return bool_value("resource_metering_enabled"); }
bool HoldraConfig::update_metering_enabled() const { return bool_value("update_metering_enabled"); }
bool HoldraConfig::software_deployment_enabled() const { return bool_value("software_deployment_enabled"); }
bool HoldraConfig::encrypt_inventory() const { return bool_value("encrypt_inventory"); }
std::string HoldraConfig::log_level() const {
  auto v = inventory_value("log_level");
  return v.is_string() ? v.get<std::string>() : "DEBUG";
}
std::optional<HoldraConfig::time_point> HoldraConfig::next_report() const {
  std::lock_guard lock(mutex_);
  return next_report_;
}
std::optional<HoldraConfig::time_point> HoldraConfig::last_report() const {
  std::lock_guard lock(mutex_);
  return last_report_;
}
std::optional<std::string> HoldraConfig::timings_version() const {
  std::lock_guard lock(mutex_);
  return timings_version_;
}

std::string HoldraConfig::to_string() const {
  std::lock_guard lock(mutex_);
  return fmt::format("Agent path: {}\nPID: {}\nDefault Server: {}\nINVID: {}", app_path_.string(),
                     pidfile().string(), holdra_url_locked(), invid_.value_or("None"));
}

// ---- setters ----

void HoldraConfig::set_invid_file(const json& invid, const json& report_counter, bool sending) {
  std::lock_guard lock(mutex_);
  if (invid.is_string() && !invid.get<std::string>().empty() && report_counter.is_number_integer()) {
    const std::string new_invid = invid.get<std::string>();
    if (invid_) {
      if (*invid_ != new_invid && !sending) {
        log_.warning(
            "An agent clone was detected with the invid {}. The previous identification for this agent was: invid {} "
            "and report_counter {}",
            new_invid, *invid_, to_text(report_counter_));
        invid_ = new_invid;
        write_invid_locked();
      } else if (sending) {
        log_.warning("This agent was resynchronized.");
      }
    } else {
      log_.info("Create the invid {} for the agent", new_invid);
      invid_ = new_invid;
      write_invid_locked();
    }
    report_counter_ = report_counter;
  }
  sending_inventory_in_process_ = sending;
  write_invconf_locked();
}

void HoldraConfig::set_intervals(const json& query_interval, const json& inventory_interval,
                                 const json& metering_interval, const json& max_times,
                                 const json& software_deployment_query_interval, const json& resource_metering_interval,
                                 const json& update_metering_interval) {
  std::vector<std::string> changed;
  std::unique_lock lock(mutex_);
  auto floored = [&](const char* key, const json& value, int floor) {
    if (!is_int(value)) return;
    json v = *clamped_seconds(value, floor, MAXIMUM_SERVER_INTERVAL);
    if (inventory_[key] != v) {
      inventory_[key] = v;
      changed.emplace_back(key);
    }
  };
  floored("query_interval", query_interval, MINIMUM_QUERY_INTERVAL);
  floored("inventory_interval", inventory_interval, MINIMUM_INVENTORY_INTERVAL);
  floored("metering_interval", metering_interval, MINIMUM_METERING_INTERVAL);
  floored("resource_metering_interval", resource_metering_interval, MINIMUM_RESOURCE_METERING_INTERVAL);
  floored("update_metering_interval", update_metering_interval, MINIMUM_UPDATE_METERING_INTERVAL);
  floored("software_deployment_query_interval", software_deployment_query_interval,
          MINIMUM_DEPLOYMENT_QUERY_INTERVAL);
  if (max_times.is_object()) {
    for (const char* key :
         {"max_random_time_normal_report", "max_random_time_failed_report", "max_random_time_restart_report"}) {
      auto it = max_times.find(key);
      // No floor but zero: a negative spread would move reports before their time.
      if (it != max_times.end()) floored(key, *it, 0);
    }
  }
  if (changed.empty()) return;
  write_invconf_locked();
  lock.unlock();
  notify(changed);
}

void HoldraConfig::set_metering(const json& metering_enabled, const json& resource_metering_enabled,
                                const json& update_metering_enabled) {
  std::vector<std::string> changed;
  std::unique_lock lock(mutex_);
  auto adopt = [&](const char* key, const json& value) {
    if (value.is_boolean() && inventory_[key] != value) {
      inventory_[key] = value;
      changed.emplace_back(key);
    }
  };
  adopt("metering_enabled", metering_enabled);
  adopt("resource_metering_enabled", resource_metering_enabled);
  adopt("update_metering_enabled", update_metering_enabled);
  if (changed.empty()) return;
  write_invconf_locked();
  lock.unlock();
  notify(changed);
}

void HoldraConfig::set_software_deployment(const json& enabled) {
  {
    std::lock_guard lock(mutex_);
    if (!enabled.is_boolean() || inventory_["software_deployment_enabled"] == enabled) return;
    inventory_["software_deployment_enabled"] = enabled;
    write_invconf_locked();
  }
  notify({"software_deployment_enabled"});
}

void HoldraConfig::set_value_flags(const json& entries) {
  std::vector<std::string> changed;
  std::unique_lock lock(mutex_);
  if (!entries.is_array()) return;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    auto key_it = entry.find("key");
    auto data_it = entry.find("data");
    if (key_it == entry.end() || !key_it->is_string() || data_it == entry.end() || !data_it->is_object()) continue;
    const std::string key = key_it->get<std::string>();
    json* target = inventory_.contains(key) ? &inventory_[key] : nullptr;
    if (!target) continue;  // only the server-controlled settings of etc/inventory.conf
    const json value = data_it->value("value", json());
    const bool accept_null = data_it->value("accept_nonetype", false);
    if ((value.is_null() && !accept_null) || *target == value) continue;
    if (!same_kind(*target, value, key)) {
      log_.warning("Ignoring the value {} for {}: wrong kind", value.dump(), key);
      continue;
    }
    *target = value;
    if (std::find(changed.begin(), changed.end(), key) == changed.end()) changed.push_back(key);
    if (key == "report_counter") report_counter_ = value;
    if (key == "sending_inventory_in_process" && value.is_boolean()) sending_inventory_in_process_ = value.get<bool>();
  }
  if (changed.empty()) return;
  write_invconf_locked();
  lock.unlock();
  notify(changed);
}

void HoldraConfig::set_alternative_urls(std::vector<std::string> urls) {
  std::lock_guard lock(mutex_);
  inventory_["alternative_urls"] = urls;
}

void HoldraConfig::set_urls_full_info(json urls_full_info) {
  std::lock_guard lock(mutex_);
  inventory_["urls_full_info"] = std::move(urls_full_info);
}

void HoldraConfig::set_main_url(const std::string& main_url, const json& proxy_id) {
  std::unique_lock lock(mutex_);
  if (main_url.empty()) return;
  bool changed = false;
  if (proxy_id != config_["proxy_id"]) {
    log_.info("Config proxy_id {} was changed by {}", to_text(config_["proxy_id"]), to_text(proxy_id));
    config_["proxy_id"] = proxy_id;
    changed = true;
  }
  std::optional<UrlParts> parts;
  std::string candidate = holdra_url_locked();
  if (main_url != candidate) {
    parts = parse_url_parts(main_url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
      log_.warning("Main url ({}) is not a valid server URL, so we won't change it", main_url);
      parts.reset();
    } else {
      if (!parts->port) parts->port = parts->scheme == "https" ? "443" : "80";
      candidate = format_holdra_url(parts->scheme, parts->host, *parts->port);
      changed = true;
    }
  }
  if (!changed) return;

  const bool verify = config_["verify_certificates"].get<bool>();
  auto probe = probe_;
  lock.unlock();  // the probe is a network round trip: do not hold the fields meanwhile
  const bool reachable = probe && probe(candidate, verify);
  lock.lock();
  if (!reachable) {
    log_.warning("Main url ({}) changed but couldn't reach the new one, so we won't change it", candidate);
    return;
  }
  if (parts) {
    if (parts->scheme != config_["server_proto"]) {
      log_.info("Config server_proto {} was changed by {}", config_["server_proto"].get<std::string>(),
                parts->scheme);
      config_["server_proto"] = parts->scheme;
    }
    log_.info("Config url:port {}:{} was changed by {}:{}", config_["server_url"].get<std::string>(),
              config_["server_port"].get<std::string>(), parts->host, *parts->port);
    config_["server_url"] = parts->host;
    config_["server_port"] = *parts->port;
  }
  log_.debug("Setting proxy_id:{} asset_url:{}", to_text(config_["proxy_id"]), candidate);
  write_config_locked();
}

void HoldraConfig::set_next_report(std::optional<time_point> t) {
  std::lock_guard lock(mutex_);
  if (t == next_report_) return;
  next_report_ = t;
  timings_version_ = agent_version_;
  write_timings_locked();
}

void HoldraConfig::set_last_report(std::optional<time_point> t) {
  std::lock_guard lock(mutex_);
  if (t == last_report_) return;
  last_report_ = t;
  timings_version_ = agent_version_;
  write_timings_locked();
}

void HoldraConfig::write_timings_file() {
  std::lock_guard lock(mutex_);
  write_timings_locked();
}

void HoldraConfig::write_invconf_file() {
  std::lock_guard lock(mutex_);
  write_invconf_locked();
}

void HoldraConfig::set_log_level() {
  std::lock_guard lock(mutex_);
  set_log_level_locked();
}

HoldraConfig::Subscription HoldraConfig::subscribe(ChangeListener listener) {
  std::lock_guard lock(listeners_mutex_);
  const std::uint64_t id = next_listener_id_++;
  listeners_.emplace_back(id, std::move(listener));
  return Subscription(this, id);
}

void HoldraConfig::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void HoldraConfig::notify(const std::vector<std::string>& keys) {
  std::lock_guard lock(listeners_mutex_);
  for (const auto& [id, listener] : listeners_) {
    for (const auto& key : keys) {
      try {
        listener(key);
      } catch (const std::exception& e) {  // the change itself is stored and written
        log_.log(LogLevel::ERROR, "A listener of the configuration failed on " + key, e);
      }
    }
  }
}

HoldraConfig::Subscription::Subscription(Subscription&& other) noexcept
    : config_(std::exchange(other.config_, nullptr)), id_(other.id_) {}

HoldraConfig::Subscription& HoldraConfig::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    config_ = std::exchange(other.config_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

HoldraConfig::Subscription::~Subscription() { reset(); }

void HoldraConfig::Subscription::reset() {
  if (config_) std::exchange(config_, nullptr)->unsubscribe(id_);
}

void HoldraConfig::set_log_level_locked() {
  const json& v = inventory_["log_level"];
  const std::string name = v.is_string() ? v.get<std::string>() : "DEBUG";
  log_.warning("Setting or leaving log level to {}", name);
  set_root_level(log_level_from_name(name).value_or(LogLevel::DEBUG));
}

void HoldraConfig::write_invconf_locked() {
  inventory_["report_counter"] = report_counter_;
  inventory_["sending_inventory_in_process"] = sending_inventory_in_process_;
  json doc = json::object();
  for (const auto& k : inventory_keys()) doc[k.key] = inventory_[k.key];
  write_json_file(get_config_path(INVENTORY_FILE_NAME), doc, true, true);
}

void HoldraConfig::write_invid_locked() {
  json doc = json::object();
  doc["invid"] = text_or_null(invid_);
  write_json_file(get_config_path(INVID_FILE_NAME), doc, true, true);
}

void HoldraConfig::write_timings_locked() {
  json doc = json::object();
  if (next_report_) doc["next_report"] = get_fmt_datetime(*next_report_);
  if (last_report_) doc["last_report"] = get_fmt_datetime(*last_report_);
  doc["version"] = text_or_null(timings_version_);
  write_json_file(get_config_path(TIMINGS_FILE_NAME), doc, true, true);
}

void HoldraConfig::write_config_locked() {
  json doc = json::object();
  for (const char* key : CONFIG_WRITE_ORDER) doc[key] = config_[key];
  write_json_file(get_config_path(CONFIG_FILE_NAME), doc, true, true);
}

bool HoldraConfig::verify_reinstall_flag() const {
  return std::filesystem::exists(get_config_path(REINSTALL_FLAG));
}

void HoldraConfig::remove_reinstall_flag() {
  std::error_code ec;
  std::filesystem::remove(get_config_path(REINSTALL_FLAG), ec);
  if (ec) log_.warning("Failed to remove the reinstall flag: {}", ec.message());
}

bool HoldraConfig::agent_was_reinstalled() const { return invid().has_value() && verify_reinstall_flag(); }

json script_config_values(const HoldraConfig& config) {
  json values = json::object();
  values["invid"] = text_or_null(config.invid());
  values["holdra_url"] = config.holdra_url();
  values["server_proto"] = config.server_proto();
  values["server_url"] = config.server_url();
  values["server_port"] = config.server_port();
  values["agent_version"] = config.agent_version();
  values["app_path"] = config.app_path().string();
  values["platform"] = std::string(current_platform());
  values["query_interval"] = config.query_interval();
  values["software_deployment_query_interval"] = config.software_deployment_query_interval();
  values["verify_certificates"] = config.verify_certificates();
  values["unsafe_deployment"] = config.unsafe_deployment();
  values["proxy_discovery_enabled"] = config.proxy_discovery_enabled();
  values["proxy_pac_file_url"] = config.proxy_pac_file_url();
  return values;
}

}  // namespace holdra
