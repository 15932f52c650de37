#pragma once
// Collectors and the inventory document.
//
// A collector fills one category of the document (hardware, software, status,
// operating_system) by running its probes: small operations named "inv_..." that
// each store one or more keys. Every platform collector lists its probes in an
// explicit name-to-operation table; they run in ascending name order, and a
// collector that lacks one of the probes its kind requires cannot produce a
// document. Probes contain their own failures through value guards; a probe
// that throws aborts the document (and WMI being down is meant to).

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "core/base/version.h"

namespace holdra {

using json = nlohmann::ordered_json;

class Clock;
class HoldraConfig;
class Logger;
struct GuardSpec;

// A platform collector does not provide a probe its kind requires.
class MissingProbeError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// A device identifier record (the same seven keys, in this order, wherever the
// document describes a device) with every field null but `kind`.
json empty_device_identifier(const json& kind);

class Collector {
 public:
  using Probe = std::function<void()>;

  Collector(std::string data_label, json extra_data);
  virtual ~Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const std::string& data_label() const { return label_; }
  // Runs every probe in ascending name order and returns the category map.
  json all();
  const json& data() const { return data_; }

 protected:
  // Adds a probe to the table; names start with "inv_".
  void provide(std::string name, Probe probe);
  // The probes every platform collector of this kind must provide.
  virtual std::vector<std::string> required_probes() const = 0;
  // `probe` under the value guard, logged by this collector; the rules of a
  // Linux or macOS computer (a Windows collector keeps a guard of its own).
  json guarded(std::string_view name, const GuardSpec& spec, const std::function<json()>& probe) const;

  json data_ = json::object();
  json extra_data_;
  Logger& log_;

 private:
  std::string label_;
  std::map<std::string, Probe> probes_;
};

class HardwareCollector : public Collector {
 public:
  explicit HardwareCollector(json extra_data = json::object());

 protected:
  std::vector<std::string> required_probes() const override;
};

class SoftwareCollector : public Collector {
 public:
  // `platform` is the platform being collected; `app_path` holds the VERSION
  // file of the agent's own entry.
  SoftwareCollector(std::string platform, std::filesystem::path app_path, json extra_data = json::object());

  // Keeps only the highest-versioned agent entry of `programs`, and appends the
  // agent's own entry on Linux and macOS when none is listed.
  void inv_programs();

 protected:
  // Stores the list `programs` (maps with at least "name" and "version").
  virtual void _inv_programs() = 0;
  std::vector<std::string> required_probes() const override;

  std::string platform_;
  std::filesystem::path app_path_;
};

// The shared status probes read the public address and the time zone through
// these, so that tests and replays do not depend on the network or the host.
struct StatusSources {
  std::function<json()> public_ip;                                // text or null
  std::function<std::pair<std::string, std::string>()> timezone;  // (offset, zone name)
};

// The host's sources: the public-IP echo service of the build settings and the
// local time zone.
StatusSources host_status_sources(const Clock& clock);

class StatusCollector : public Collector {
 public:
  StatusCollector(const HoldraConfig* config, bool stand_alone, StatusSources sources,
                  json extra_data = json::object());

  void inv_public_ip();
  void inv_timezone();

 protected:
  std::vector<std::string> required_probes() const override;

  const HoldraConfig* config_;
  bool stand_alone_;
  StatusSources sources_;
};

class OSCollector : public Collector {
 public:
  explicit OSCollector(json extra_data = json::object());

 protected:
  std::vector<std::string> required_probes() const override;
};

// The document builder: header, agent section (uploads only), then one map per
// collector in the order added.
class DataCollector {
 public:
  // `config` is needed unless stand-alone (for the agent section and the dump rule).
  DataCollector(const HoldraConfig* config, bool stand_alone, std::string platform, std::string agent_version,
                std::filesystem::path var_dir, const Clock& clock);

  // Runs the collector at once and stores its map under its label.
  void add_collector(Collector& collector);
  const json& document() const { return data_; }

  // Four-space indented JSON, insertion order, non-ASCII escaped. A document
  // that cannot be serialised leaves a binary dump in var/ (never in clear text
  // when inventory encryption is on) and fails.
  std::string json_text() const;

 private:
  const HoldraConfig* config_;
  json data_;
  std::filesystem::path var_dir_;
  const Clock& clock_;
  Logger& log_;
};

inline constexpr std::string_view INVENTORY_DUMP_EXTENSION = ".cbor";

// The emergency dump of a document that could not be serialised: a binary (CBOR)
// file var/inventory_<stamp>.cbor. With inventory encryption on nothing is
// written, so the document never lands on disk in clear text. Returns the path.
std::optional<std::filesystem::path> write_inventory_dump(const json& document, const std::filesystem::path& var_dir,
                                                          bool encrypt_inventory, const Clock& clock, Logger& log);

}  // namespace holdra
