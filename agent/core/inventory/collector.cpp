#include "core/inventory/collector.h"

#include <charconv>
#include <fstream>

#include "core/base/text_utils.h"
#include "core/base/value_guard.h"
#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "core/base/server_utils.h"
#include "core/base/time_utils.h"
#include "core/base/version.h"

#ifndef HOLDRA_PUBLIC_IP_URL
#define HOLDRA_PUBLIC_IP_URL ""
#endif

namespace holdra {

// ---- Collector ----

Collector::Collector(std::string data_label, json extra_data)
    : extra_data_(extra_data.is_object() ? std::move(extra_data) : json::object()),
      log_(*get_logger("collector")),
      label_(std::move(data_label)) {}

json empty_device_identifier(const json& kind) {
  return json{{"vendor_id", nullptr},           {"device_id", nullptr},           {"vendor_name", nullptr},
              {"device_name", nullptr},         {"subsystem_vendor_id", nullptr}, {"subsystem_device_id", nullptr},
              {"kind", kind}};
}

void Collector::provide(std::string name, Probe probe) { probes_[std::move(name)] = std::move(probe); }

json Collector::all() {
  for (const auto& name : required_probes())
    if (!probes_.contains(name)) throw MissingProbeError(name + " is not provided by the " + label_ + " collector");
  for (const auto& [name, probe] : probes_) {
    log_.debug("Executing {}", name);
    probe();
  }
  return data_;
}

json Collector::guarded(std::string_view name, const GuardSpec& spec, const std::function<json()>& probe) const {
  return ValueGuard(log_, false).run(name, spec, probe);
}

HardwareCollector::HardwareCollector(json extra_data) : Collector("hardware", std::move(extra_data)) {}

std::vector<std::string> HardwareCollector::required_probes() const {
  return {"inv_audio",   "inv_bios",    "inv_computer_device_identifier", "inv_format", "inv_monitor",
          "inv_motherboard", "inv_network", "inv_processor", "inv_ram", "inv_serial", "inv_storage", "inv_video",
          "inv_virtual"};
}

// ---- software ----

SoftwareCollector::SoftwareCollector(std::string platform, std::filesystem::path app_path, json extra_data)
    : Collector("software", std::move(extra_data)), platform_(std::move(platform)), app_path_(std::move(app_path)) {
  provide("inv_programs", [this] { inv_programs(); });
}

std::vector<std::string> SoftwareCollector::required_probes() const { return {"inv_programs", "inv_suites"}; }

void SoftwareCollector::inv_programs() {
  _inv_programs();
  json& programs = data_["programs"];
  if (!programs.is_array()) programs = json::array();

  auto is_agent = [](const json& entry) {
    if (!entry.is_object()) return false;
    auto it = entry.find("name");
    return it != entry.end() && it->is_string() && (*it == AGENT_NAME || *it == SECOND_AGENT_NAME);
  };
  auto version_of = [](const json& entry) {
    auto it = entry.find("version");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  std::vector<std::size_t> agents;
  for (std::size_t i = 0; i < programs.size(); ++i)
    if (is_agent(programs[i])) agents.push_back(i);
  for (auto i : agents)
    if (!parse_version(version_of(programs[i]))) log_.warning("Couldnt parse version from {}", programs[i].dump());

  // The highest version first; entries that cannot be compared leave no choice.
  std::optional<std::size_t> best;
  bool comparable = true;
  for (auto i : agents) {
    if (!best) {
      best = i;
      continue;
    }
    auto order = compare_versions(version_of(programs[i]), version_of(programs[*best]));
    if (!order) {
      comparable = false;
      break;
    }
    if (*order > 0) best = i;
  }
  if (!comparable) {
    log_.warning("This shouldn't happen");
    agents.clear();
    best.reset();
  }

  if (best) {
    json kept = json::array();
    for (std::size_t i = 0; i < programs.size(); ++i)
      if (!is_agent(programs[i]) || i == *best) kept.push_back(std::move(programs[i]));
    programs = std::move(kept);
  }

  if (agents.empty() && (platform_ == LINUX_PLATFORM || platform_ == OSX_PLATFORM)) {
    log_.info("Append agent in installed programs");
    auto install_date = get_date_version(app_path_);
    json entry = json::object();
    entry["manufacturer"] = MANUFACTURER_NAME;
    entry["name"] = AGENT_NAME;
    entry["version"] = get_version(app_path_, log_);
    entry["install_date"] = text_or_null(install_date);
    entry["install_path"] = nullptr;
    entry["uninstall_call"] = nullptr;
    entry["user_sid"] = "SYSTEM";
    entry["registry_path"] = "";
    programs.push_back(std::move(entry));
  } else {
    log_.info("Found {} agents in installed programs", agents.size());
  }
}

// ---- status ----

StatusSources host_status_sources(const Clock& clock) {
  return StatusSources{
      [] {
        static const std::string endpoint = HOLDRA_PUBLIC_IP_URL;
        return endpoint.empty() ? json() : get_public_ip(endpoint);
      },
      [&clock] { return get_timezone(clock); },
  };
}

StatusCollector::StatusCollector(const HoldraConfig* config, bool stand_alone, StatusSources sources,
                                 json extra_data)
    : Collector("status", std::move(extra_data)),
      config_(config),
      stand_alone_(stand_alone),
      sources_(std::move(sources)) {
  provide("inv_public_ip", [this] { inv_public_ip(); });
  provide("inv_timezone", [this] { inv_timezone(); });
}

std::vector<std::string> StatusCollector::required_probes() const {
  return {"inv_default_ip", "inv_firewall", "inv_memory",  "inv_public_ip",
          "inv_remote_desktop", "inv_timezone", "inv_uptime", "inv_usb"};
}

void StatusCollector::inv_public_ip() { data_["public_ip"] = sources_.public_ip ? sources_.public_ip() : json(); }

void StatusCollector::inv_timezone() {
  if (!sources_.timezone) {
    data_["utc_offset"] = nullptr;
    data_["timezone"] = nullptr;
    return;
  }
  auto [offset, zone] = sources_.timezone();
  data_["utc_offset"] = offset;
  data_["timezone"] = zone;
}

// ---- operating system ----

OSCollector::OSCollector(json extra_data) : Collector("operating_system", std::move(extra_data)) {}

std::vector<std::string> OSCollector::required_probes() const {
  return {"inv_arch", "inv_current_user", "inv_dns",   "inv_domains", "inv_full_name", "inv_gateway",
          "inv_groups", "inv_language",   "inv_name", "inv_users",   "inv_version"};
}

// ---- document ----

DataCollector::DataCollector(const HoldraConfig* config, bool stand_alone, std::string platform,
                             std::string agent_version, std::filesystem::path var_dir, const Clock& clock)
    : config_(config), var_dir_(std::move(var_dir)), clock_(clock), log_(*get_logger("collector")) {
  data_ = json::object();
  data_["created_at"] = get_fmt_datetime(clock_.now());
  data_["platform"] = std::move(platform);
  if (!stand_alone) {
    if (!config_) throw HoldraError("the agent section of an inventory needs the configuration");
    const auto invid = config_->invid();
    json info = json::object();
    info["id"] = text_or_null(invid);
    info["report_counter"] = config_->report_counter();
    info["version"] = std::move(agent_version);
    info["config"] = json{{"holdra_url", config_->holdra_url()},
                          {"query_interval", config_->query_interval()},
                          {"inventory_interval", config_->inventory_interval()}};
    json flag = nullptr;
    try {
      flag = get_value_from_data_file(config_->app_path(), "installed_with_secret_key");
    } catch (const std::exception&) {
    }
    info["installed_with_secret_key"] = flag.is_boolean() && flag.get<bool>();
    data_["agent_info"] = std::move(info);
  }
}

void DataCollector::add_collector(Collector& collector) {
  log_.debug("{}", collector.data_label());
  data_[collector.data_label()] = collector.all();
}

std::string DataCollector::json_text() const {
  try {
    return data_.dump(4, ' ', true, json::error_handler_t::strict);
  } catch (const json::type_error& e) {
    if (e.id == 316) {  // not valid UTF-8
      log_.log(LogLevel::ERROR, "Error decoding inventory, sending inventory with non-ASCII characters", e);
      return data_.dump(4, ' ', false, json::error_handler_t::replace);
    }
    log_.log(LogLevel::ERROR, "Error decoding inventory, writing inventory dump", e);
    write_inventory_dump(data_, var_dir_, config_ && config_->encrypt_inventory(), clock_, log_);
    throw;
  }
}

std::optional<std::filesystem::path> write_inventory_dump(const json& document, const std::filesystem::path& var_dir,
                                                          bool encrypt_inventory, const Clock& clock, Logger& log) {
  if (encrypt_inventory) {
    log.error("Inventory encryption is on: no inventory dump is written");
    return std::nullopt;
  }
  const auto path =
      var_dir / (fmt::format(fmt::runtime(INVENTORY_DUMP_FILENAME), get_fmt_datetime(clock.now())) +
                 std::string(INVENTORY_DUMP_EXTENSION));
  log.error("Writing inventory dump to: {}", path.string());
  std::filesystem::create_directories(var_dir);
  const auto bytes = json::to_cbor(document);
  write_file_atomically(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

}  // namespace holdra
