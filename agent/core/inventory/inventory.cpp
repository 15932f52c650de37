#include "core/inventory/inventory.h"

#include <set>

#include <fmt/format.h>

#include "core/base/archive.h"
#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/install_paths.h"
#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "core/base/server_utils.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/base/value_guard.h"
#include "core/keys/key_store.h"
#include "core/recorder/remocker.h"
#include "core/server/holdraapi.h"
#include "core/server/http_session.h"

namespace holdra {

namespace {

constexpr int DATA_METERING_LOG_LIMIT_MB = 1;
constexpr int DATA_METERING_LOG_LIMIT_LINES = 3000;

// The value at `keys` in `document`, or null (with a warning) when a key is
// missing or a level on the way is not a map.
json lookup(const json& document, std::initializer_list<const char*> keys, Logger& log) {
  const json* node = &document;
  for (const char* key : keys) {
    if (!node->is_object() || !node->contains(key)) {
      std::string path;
      for (const char* k : keys) path += (path.empty() ? "" : ".") + std::string(k);
      log.warning("Key not found in inventory {}", path);
      return nullptr;
    }
    node = &(*node)[key];
  }
  return *node;
}

// "text: trace" for an error notification; the trace is the error's kind and
// the errors it carries.
std::string notification_text(const std::exception& error) {
  return fmt::format("{}: {}", error.what(), describe_exception(error));
}

bool is_file_named(const std::filesystem::directory_entry& entry, std::string_view prefix, std::string_view suffix) {
  const std::string name = entry.path().filename().string();
  return entry.is_regular_file() && name.starts_with(prefix) && name.ends_with(suffix);
}

}  // namespace

Inventory::Inventory(InventorySettings settings)
    : settings_(std::move(settings)), log_(*get_logger(AGENT_LOG_NAME)) {}

const Clock& Inventory::clock() const { return settings_.clock ? *settings_.clock : real_clock(); }

HoldraConfig& Inventory::config() const {
  if (!settings_.config) throw HoldraError("the report cycle needs the configuration");
  return *settings_.config;
}

HoldraAPI& Inventory::api() const {
  if (!settings_.api) throw HoldraError("the report cycle needs a server client");
  return *settings_.api;
}

std::filesystem::path Inventory::var_dir() const { return InstallPaths{settings_.app_path}.var(); }

DataCollector Inventory::new_document(const std::string& platform) const {
  return DataCollector(settings_.config, settings_.stand_alone, platform, settings_.version, var_dir(), clock());
}

void Inventory::notify(const std::string& message) const {
  try {
    const auto invid = config().invid();
    api().notify_error(text_or_null(invid), static_cast<int>(AgentNotifyLevel::ERROR), message);
  } catch (const std::exception& e) {
    log_.log(LogLevel::WARNING, "Could not notify the error to the server", e);
  }
}

json Inventory::get_additional_data(const json& document) const {
  json hash = json::object();
  hash["os_serial"] = lookup(document, {"operating_system", "serial_number"}, log_);
  hash["os_product_key"] = lookup(document, {"operating_system", "product_key"}, log_);
  hash["chassis_serial"] = lookup(document, {"hardware", "serials", "chassis"}, log_);
  hash["bios_serial"] = lookup(document, {"hardware", "serials", "bios"}, log_);
  hash["product_serial"] = lookup(document, {"hardware", "serials", "product"}, log_);
  json data = json::object();
  data["user"] = lookup(document, {"operating_system", "current_user"}, log_);
  data["hostname"] = lookup(document, {"operating_system", "hostname"}, log_);
  data["platform"] = lookup(document, {"platform"}, log_);
  data["created_at"] = lookup(document, {"created_at"}, log_);
  data["hash_info"] = spaced_json_text(hash);
  return data;
}

void Inventory::remove_old_inventories() {
  const auto var = var_dir();
  log_.info("Deleting old inventories from {}", var.string());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(var, ec)) {
    if (is_file_named(entry, "inventory_", ".zip") || is_file_named(entry, "inventory_", ".json")) {
      std::error_code remove_ec;
      std::filesystem::remove(entry.path(), remove_ec);
      if (remove_ec) log_.warning("Could not delete {}: {}", entry.path().string(), remove_ec.message());
    }
  }
}

ReportInformation Inventory::error_report(int code, const std::exception& error) {
  notify(notification_text(error));
  ReportInformation info;
  info.error_code = code;
  info.error_msg = std::string(error.what());
  try {
    info.logfile_path = create_zip_with_logs();
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Could not build the troubleshooting archive", e);
  }
  return info;
}

ReportInformation Inventory::prepare() {
  // An error report carries no inventory and no fields of an earlier document.
  inventory_file_.reset();
  additional_data_ = json::object();
  try {
    const DataCollector document = generate();
    json additional = get_additional_data(document.document());
    // Emergency dumps (var/inventory_*.cbor) are kept for support: nothing to clean here.
    const std::string text = document.json_text();
    const std::string name = fmt::format("inventory_{}.json", get_fmt_datetime(clock().now()));
    remove_old_inventories();
    std::filesystem::create_directories(var_dir());
    const auto path = var_dir() / name;
    if (config().encrypt_inventory())
      write_file_atomically(path, api().key_store().generate_token_with_key(text));
    else
      write_file_atomically(path, text);
    inventory_file_ = path;
    additional_data_ = std::move(additional);
    ReportInformation info;
    info.inventory_name = name;
    info.inventory_json = text;
    return info;
  } catch (const WMIexception& e) {
    log_.log(LogLevel::ERROR, "An error on WMI happened while generating inventory", e);
    return error_report(WMI_ERROR_CODE, e);
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Could not generate inventory", e);
    return error_report(GENERIC_ERROR_CODE, e);
  }
}

std::optional<std::filesystem::path> Inventory::create_zip_with_inventory() {
  if (!inventory_file_) return std::nullopt;
  log_.debug("Generating ZIP file with inventory");
  const auto zip_path = var_dir() / fmt::format("inventory_{}.zip", get_fmt_datetime(clock().now()));
  ZipArchive archive(zip_path);
  archive.add_file(*inventory_file_, inventory_file_->filename().string());
  const auto metering_log = var_dir() / DATA_METERING_ERROR_LOG_FILE_NAME;
  const bool with_metering_log = config().resource_metering_enabled() && std::filesystem::exists(metering_log);
  if (with_metering_log)
    add_file_to_zipfile({metering_log}, DATA_METERING_LOG_LIMIT_MB, DATA_METERING_LOG_LIMIT_LINES, {}, &archive,
                        false, false);
  archive.close();
  if (with_metering_log) {
    std::error_code ec;
    std::filesystem::remove(metering_log, ec);
    log_.debug("Zip file added {} to inventory file zip and delete from local path", metering_log.string());
  }
  log_.debug("Zip file {} has been generated with inventory file", zip_path.string());
  return zip_path;
}

std::filesystem::path Inventory::create_zip_with_logs() {
  return create_zip_for_troubleshooting(settings_.app_path, DEFAULT_ZIP_LIMIT_SIZE_MB, DEFAULT_ZIP_LIMIT_LINES,
                                        clock());
}

void Inventory::check_urls_instance(const json& alternative_urls, const json& urls_full_info) {
  bool write = false;
  std::vector<std::string> urls;
  if (alternative_urls.is_array())
    for (const auto& url : alternative_urls)
      if (url.is_string()) urls.push_back(url.get<std::string>());
  const auto held = api().alternative_urls();
  if (std::set<std::string>(urls.begin(), urls.end()) != std::set<std::string>(held.begin(), held.end())) {
    config().set_alternative_urls(urls);
    api().set_alternative_urls(urls);
    write = true;
  }
  if (urls_full_info.is_object() && !urls_full_info.empty()) {
    if (!compare_dicts(urls_full_info, config().urls_full_info())) {
      config().set_urls_full_info(urls_full_info);
      write = true;
    }
    auto [proxy_id, main_url] = validate_main_url(urls_full_info, config().proxy_id(), config().holdra_url());
    config().set_main_url(main_url.value_or(""), proxy_id);
  }
  if (write) config().write_invconf_file();
}

void Inventory::set_upload_flag(bool sending) {
  // The identifier and counter as stored: only the flag changes.
  HoldraConfig& cfg = config();
  cfg.set_invid_file(text_or_null(cfg.invid()), cfg.report_counter(), sending);
}

void Inventory::rekey_if_changed(const std::optional<std::string>& old_invid) {
  // The key files are encrypted under the identifier: when the stored one
  // changes they must follow, or the agent loses its keys.
  const auto new_invid = config().invid();
  if (old_invid && new_invid && *new_invid != *old_invid)
    api().key_store().update_invid_secret_key_file(old_invid, new_invid);
}

void Inventory::apply_answer(const json& data) {
  HoldraConfig& cfg = config();
  const auto old_invid = cfg.invid();
  cfg.set_invid_file(data.value("agent_uuid", json()), data.value("agent_report_counter", json()), false);
  rekey_if_changed(old_invid);

  auto value = [&](const char* key) { return data.value(key, json()); };
  const auto nonzero = [](const json& v) { return !v.is_null() && v != json(0) && v != json(false); };
  if (nonzero(value("query_interval")) && nonzero(value("inventory_interval"))) {
    json max_times = json::object();
    for (const char* key :
         {"max_random_time_normal_report", "max_random_time_failed_report", "max_random_time_restart_report"})
      max_times[key] = value(key);
    cfg.set_intervals(value("query_interval"), value("inventory_interval"), value("metering_interval"), max_times,
                      value("software_deployment_query_interval"), value("resource_metering_interval"),
                      value("update_metering_interval"));
  }
  check_urls_instance(data.value("alternative_urls", json::array()), data.value("urls_full_info", json::object()));
  cfg.set_metering(value("metering_enabled"), value("resource_metering_enabled"), value("update_metering_enabled"));
  cfg.set_software_deployment(value("software_deployment_enabled"));
  json flags = json::array();
  for (const char* key :
       {"encrypt_inventory", "metering_enabled", "resource_metering_enabled", "update_metering_enabled",
        "ad_request_enabled"})
    flags.push_back({{"key", key}, {"data", {{"value", value(key)}, {"accept_nonetype", false}}}});
  flags.push_back({{"key", "ad_limit_request"}, {"data", {{"value", value("ad_limit_request")}, {"accept_nonetype", true}}}});
  cfg.set_value_flags(flags);
}

bool Inventory::send() {
  std::optional<std::filesystem::path> logs_archive;
  // The troubleshooting archive of an error report goes once: a persistent
  // failure must not fill the disk with them.
  struct RemoveLogsArchive {
    std::optional<std::filesystem::path>& path;
    ~RemoveLogsArchive() {
      std::error_code ec;
      if (path) std::filesystem::remove(*path, ec);
    }
  } remove_logs_archive{logs_archive};

  try {
    if (!api().is_reachable()) return false;
    HoldraConfig& cfg = config();

    CheckedAnswer resync{nullptr, true};
    const auto invid_before = cfg.invid();
    if (cfg.sending_inventory_in_process()) {
      log_.warning("The agent was interrupted while sending the previous inventory. A resync is needed.");
      resync = api().resync_agent(text_or_null(invid_before));
      if (!resync.challenge)
        log_.error("Server did not respond to the challenge of the resync, so we won't take its identifier");
    }
    const json& resynced = resync.answer;
    if (resync.challenge && resynced.is_object() && resynced.contains("data") && resynced["data"].is_object()) {
      const json& data = resynced["data"];
      cfg.set_invid_file(data.value("current_uuid", json()), data.value("current_report_counter", json()), true);
      rekey_if_changed(invid_before);
    } else {
      set_upload_flag(true);
    }

    const ReportInformation info = prepare();
    logs_archive = info.logfile_path;
    const auto zip = create_zip_with_inventory();
    const auto invid = cfg.invid();
    const json& extra = additional_data_;
    auto field = [&](const char* key) { return extra.value(key, json()); };
    const CheckedAnswer answer = api().send_inventory(
        zip, text_or_null(invid), cfg.report_counter(), info.error_code, info.error_msg,
        info.logfile_path, field("user"), field("hostname"), field("platform"), field("created_at"),
        field("hash_info"), cfg.encrypt_inventory());

    const bool has_data = answer.answer.is_object() && answer.answer.contains("data") &&
                          answer.answer["data"].is_object();
    if (has_data && answer.challenge) {
      apply_answer(answer.answer["data"]);
    } else {
      set_upload_flag(false);
    }
    if (!answer.challenge) {
      log_.error(
          "Server did not respond to the challenge so we won't update our config. We will set deployment to off");
      cfg.set_software_deployment(false);
    }
    return true;
  } catch (const RetryExhaustedError& e) {
    log_.warning("{}", e.what());
  } catch (const HttpConnectionError& e) {
    log_.log(LogLevel::ERROR, "Connection Error, reset flag sending_inventory_in_process to False", e);
    try {
      set_upload_flag(false);
    } catch (const std::exception& inner) {
      log_.log(LogLevel::ERROR, "Could not clear the upload flag", inner);
    }
  } catch (const HoldraAPIException& e) {
    log_.log(LogLevel::ERROR, "API exception sending inventory", e);
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, "Could not send inventory", e);
    notify(notification_text(e));
  }
  return false;
}

StatusSources recorded_status_sources(StatusSources real, RemockerCfg& cfg) {
  const std::string prefix = cfg.platform();
  StatusSources routed;
  if (real.public_ip)
    routed.public_ip = [real, &cfg, name = prefix + ".network.public_ip"] {
      return cfg.call(name, json::array(), json::object(), [&] { return real.public_ip(); });
    };
  if (real.timezone)
    routed.timezone = [real, &cfg, name = prefix + ".host.timezone"]() -> std::pair<std::string, std::string> {
      const json answer = cfg.call(name, json::array(), json::object(), [&] {
        auto [offset, zone] = real.timezone();
        return json::array({offset, zone});
      });
      if (answer.is_array() && answer.size() == 2 && answer[0].is_string() && answer[1].is_string())
        return {answer[0].get<std::string>(), answer[1].get<std::string>()};
      return {"", ""};
    };
  return routed;
}

}  // namespace holdra
