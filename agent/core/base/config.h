#pragma once
// The agent's configuration: etc/config (written by the installer), etc/invid.conf
// (the agent identifier), etc/inventory.conf (what the server sets through its
// answers) and etc/timings.conf (report times). One object per process, shared by
// every thread: it guards its own fields, and every getter returns a copy.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"

namespace holdra {

using json = nlohmann::ordered_json;

class Logger;

class ConfigError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// "{}://{}:{}" of protocol, host and port.
std::string format_holdra_url(std::string_view proto, std::string_view host, std::string_view port);

// etc/invid.conf read alone (no backup, no rotation): its invid, or nothing.
std::optional<std::string> get_agent_id(const std::filesystem::path& app_path);

class HoldraConfig {
 public:
  using time_point = std::chrono::system_clock::time_point;
  // Probes a candidate main base URL before etc/config is moved to it.
  using UrlProbe = std::function<bool(const std::string& base_url, bool verify_certificates)>;

  // Told the key of each etc/inventory.conf setting that set_intervals,
  // set_metering, set_software_deployment or set_value_flags changed (a
  // metering switch, an interval, the log level), once per key, after the
  // change is stored and outside the configuration's lock, on the setter's
  // thread. A listener may read the configuration and call set_log_level(),
  // but must not change settings, subscribe or end a subscription.
  using ChangeListener = std::function<void(std::string_view key)>;

  // Keeps a listener subscribed while it lives. Its end waits for a call of
  // the listener in progress, so the listener may refer to things that end
  // right after the subscription.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();
    void reset();

   private:
    friend class HoldraConfig;
    Subscription(HoldraConfig* config, std::uint64_t id) : config_(config), id_(id) {}
    HoldraConfig* config_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Reads the four files. Throws ConfigError when etc/config cannot be read or
  // lacks a required key ("Failed to read config file. Can't go on without it").
  // The process-wide log level is left alone: the service applies it with
  // set_log_level().
  HoldraConfig(std::filesystem::path app_path, std::string agent_version, UrlProbe probe = {});

  // Paths.
  const std::filesystem::path& app_path() const { return app_path_; }
  // The running agent's version, as given at construction.
  const std::string& agent_version() const { return agent_version_; }
  std::filesystem::path pidfile() const;
  std::filesystem::path get_config_path(std::string_view name) const;

  // etc/config.
  std::string server_proto() const;
  std::string server_url() const;
  std::string server_port() const;
  std::string holdra_url() const;
  json proxy_id() const;  // integer or null
  bool proxy_discovery_enabled() const;
  std::string proxy_pac_file_url() const;
  bool geolocation_active() const;
  int timeout_to_restart() const;  // minutes
  bool verify_certificates() const;
  bool unsafe_deployment() const;
  int first_deploy_time_min() const;  // seconds
  bool on_premise_agent() const;

  // Identity and report state.
  std::optional<std::string> invid() const;
  json report_counter() const;  // integer, or null when it must be re-synchronised
  bool sending_inventory_in_process() const;

  // etc/inventory.conf, by key. Typed shortcuts for the common ones; the
  // intervals come within their floor and MAXIMUM_SERVER_INTERVAL.
  json inventory_value(std::string_view key) const;
  std::vector<std::string> alternative_urls() const;
  json urls_full_info() const;
  int query_interval() const;
  int inventory_interval() const;
  int metering_interval() const;
  int resource_metering_interval() const;
  int update_metering_interval() const;
  int software_deployment_query_interval() const;
  bool metering_enabled() const;
  bool resource_metering_enabled() const;
  bool update_metering_enabled() const;
  bool software_deployment_enabled() const;
  bool encrypt_inventory() const;
  std::string log_level() const;

  // etc/timings.conf.
  std::optional<time_point> next_report() const;
  std::optional<time_point> last_report() const;
  std::optional<std::string> timings_version() const;

  // Four lines: agent path, PID file, default server, invid.
  std::string to_string() const;

  // Setters; each writes its file when something changed.
  void set_invid_file(const json& invid, const json& report_counter, bool sending_inventory_in_process);
  // Intervals that are integers are clamped between their floor and
  // MAXIMUM_SERVER_INTERVAL; the spreads of `max_times` between 0 and it.
  void set_intervals(const json& query_interval, const json& inventory_interval, const json& metering_interval,
                     const json& max_times, const json& software_deployment_query_interval = nullptr,
                     const json& resource_metering_interval = 300, const json& update_metering_interval = 14400);
  void set_metering(const json& metering_enabled, const json& resource_metering_enabled = false,
                    const json& update_metering_enabled = true);
  void set_software_deployment(const json& enabled);
  // Entries {"key": attribute, "data": {"value": v, "accept_nonetype": bool}}.
  void set_value_flags(const json& entries);
  void set_alternative_urls(std::vector<std::string> urls);
  void set_urls_full_info(json urls_full_info);
  void set_main_url(const std::string& main_url, const json& proxy_id);
  void set_next_report(std::optional<time_point> t);
  void set_last_report(std::optional<time_point> t);
  void write_timings_file();
  void write_invconf_file();
  // Sets the process-wide log level to log_level ("Setting or leaving log
  // level to ..."). Only the service's start-up and its subscription call it.
  void set_log_level();

  [[nodiscard]] Subscription subscribe(ChangeListener listener);

  bool verify_reinstall_flag() const;
  void remove_reinstall_flag();
  bool agent_was_reinstalled() const;

 private:
  void read_config_file();
  void read_invid_file();
  void read_inventory_file();
  void read_timings_file();
  void write_invconf_locked();
  void write_invid_locked();
  void write_timings_locked();
  void write_config_locked();
  void set_log_level_locked();
  std::string holdra_url_locked() const;
  int interval_value(std::string_view key, int floor) const;
  bool bool_value(std::string_view key) const;
  void unsubscribe(std::uint64_t id);
  void notify(const std::vector<std::string>& keys);

  const std::filesystem::path app_path_;
  const std::string agent_version_;
  UrlProbe probe_;
  Logger& log_;

  mutable std::mutex mutex_;
  json config_;     // attributes of etc/config, by key (proxy_pac_url as read)
  json inventory_;  // attributes of etc/inventory.conf, by key, in file order
  std::optional<std::string> invid_;
  json report_counter_ = 0;
  bool sending_inventory_in_process_ = false;
  std::optional<time_point> next_report_;
  std::optional<time_point> last_report_;
  std::optional<std::string> timings_version_;

  // Held while listeners are called, never together with mutex_ held first.
  std::mutex listeners_mutex_;
  std::vector<std::pair<std::uint64_t, ChangeListener>> listeners_;
  std::uint64_t next_listener_id_ = 1;
};

// The configuration's values that the scripts the server sends (deployment
// actions, remote tasks) see as their `config` object.
json script_config_values(const HoldraConfig& config);

}  // namespace holdra
