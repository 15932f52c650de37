#pragma once
// The platform inventory and the report cycle.
//
// A platform inventory says which collectors make the document, in which order
// (`generate`). The report cycle built on it (`send`) writes the document to
// var/ (encrypted when the server asks for it), packs it in a zip archive,
// uploads it with the agent's identity and applies the server's answer to the
// configuration. When generation fails the upload carries an error code and a
// troubleshooting archive instead. The upload-in-progress flag of
// etc/inventory.conf brackets every upload, so that an upload interrupted by a
// crash is followed by a resynchronisation of the identifier and counter.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/inventory/collector.h"

namespace holdra {

using json = nlohmann::ordered_json;

class Clock;
class HoldraAPI;
class HoldraConfig;
class KeyStore;
class Logger;
class RemockerCfg;

inline constexpr int GENERIC_ERROR_CODE = 1;  // generation failed
inline constexpr int WMI_ERROR_CODE = 2;      // generation failed because WMI is not working
inline constexpr int SECONDS_TO_AWAKE = 300;

struct InventorySettings {
  std::filesystem::path app_path;  // installation directory (VERSION, var/)
  std::string version;             // the running agent's version
  // Needed for uploads and for the agent section; the report cycle writes the
  // answer to it.
  HoldraConfig* config = nullptr;
  // The document of the -j and --remocker commands: no agent section.
  bool stand_alone = false;
  const Clock* clock = nullptr;  // the real clock when null
  StatusSources sources;
  // The server client of the report cycle; not needed to generate documents.
  HoldraAPI* api = nullptr;
  // Whether metering threads may still write the files the collectors read
  // (see MeteringContext): in the service they may; a one-shot command knows.
  bool metering_producers_running = true;
};

// What prepare() produced: the inventory written to var/, or an error report.
struct ReportInformation {
  std::optional<std::string> inventory_name;  // file name in var/
  std::string inventory_json;                 // the JSON text (also when encrypted on disk)
  std::string kind = "json";
  json error_code = nullptr;  // null, GENERIC_ERROR_CODE or WMI_ERROR_CODE
  json error_msg = nullptr;
  std::optional<std::filesystem::path> logfile_path;  // the troubleshooting archive of an error report
};

class Inventory {
 public:
  explicit Inventory(InventorySettings settings);
  virtual ~Inventory() = default;
  Inventory(const Inventory&) = delete;
  Inventory& operator=(const Inventory&) = delete;

  // The document builder with every collector run. Throws what a collector throws.
  virtual DataCollector generate() = 0;
  // Whether the computer has been up long enough to report (Windows waits after
  // a wake-up); true elsewhere.
  virtual bool is_system_awake() { return true; }

  // One report cycle; true when the server accepted an upload. Never throws:
  // failures are logged (and notified when they are the agent's own).
  bool send();
  // Generates and writes var/inventory_<stamp>.json, or makes an error report.
  ReportInformation prepare();
  // var/inventory_<stamp>.zip with the inventory file of this cycle (and the
  // data-metering warnings when resource metering is on); nothing when this
  // cycle wrote no inventory file.
  std::optional<std::filesystem::path> create_zip_with_inventory();
  std::filesystem::path create_zip_with_logs();
  void remove_old_inventories();
  // Adopts the server's alternative URLs and URL details (etc/inventory.conf
  // written at most once).
  void check_urls_instance(const json& alternative_urls, const json& urls_full_info);
  // user, hostname, platform, created_at and hash_info of a document.
  json get_additional_data(const json& document) const;

  const InventorySettings& settings() const { return settings_; }
  const std::optional<std::filesystem::path>& last_inventory_file() const { return inventory_file_; }

 protected:
  // An empty document for `platform` with the header (and agent section unless
  // stand-alone).
  DataCollector new_document(const std::string& platform) const;
  const Clock& clock() const;

  InventorySettings settings_;

 private:
  HoldraConfig& config() const;
  HoldraAPI& api() const;
  std::filesystem::path var_dir() const;
  void notify(const std::string& message) const;
  void apply_answer(const json& data);
  void rekey_if_changed(const std::optional<std::string>& old_invid);
  void set_upload_flag(bool sending);
  ReportInformation error_report(int code, const std::exception& error);

  Logger& log_;
  json additional_data_ = json::object();
  std::optional<std::filesystem::path> inventory_file_;
};

// The status sources routed through a recorder configuration, so that a
// recording also holds the public address and the time zone and a replay
// reproduces them: "<platform>.network.public_ip" and "<platform>.host.timezone".
StatusSources recorded_status_sources(StatusSources real, RemockerCfg& cfg);

}  // namespace holdra
