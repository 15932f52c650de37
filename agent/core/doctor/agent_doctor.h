#pragma once
// The agent doctor: whether the agent is installed and working on this
// computer (its service, configuration and key files, free disk space, the
// server's reachability, the system facilities inventory needs, the recovery
// tasks that restart a broken agent, whether the server knows this agent).
//
// Two modes: the console mode (--doctor) prints each check's findings and
// verdict, then a summary; the file mode (--zip-log, and remote tasks that
// ask for it) runs the same checks silently and writes their results to
// var/troubleshooting.json. AgentDoctor holds the checks every system shares
// and both modes; each system's doctor adds its own checks and their order.
// The system checks reach the computer through the routed, recordable calls,
// so that every system's doctor runs here from recordings.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"

namespace holdra {

using json = nlohmann::ordered_json;

class HoldraAPI;
class HoldraConfig;
class Logger;

struct DoctorEnvironment {
  std::filesystem::path app_path;
  std::string version;
  // Where the console mode prints; none: standard output.
  std::ostream* out = nullptr;
  // A server client on one base URL with the configuration's proxy and
  // certificate settings; none: a real one.
  std::function<std::unique_ptr<HoldraAPI>(const std::string& base_url, bool must_find_next_proxy_apiserver,
                                           const HoldraConfig& config)>
      make_api;
};

class AgentDoctor {
 public:
  static constexpr long long MINIMUM_AVAILABLE_DISK_SPACE_IN_MB = 100;

  // (all present, config present, secret key present, public key present)
  using ConfigFiles = std::tuple<bool, bool, bool, bool>;
  // (some URL answered, that URL is the main one or null)
  using Connection = std::pair<bool, json>;
  // (both tasks present, periodic present, startup present)
  using Recovery = std::tuple<bool, bool, bool>;

  explicit AgentDoctor(DoctorEnvironment environment);
  virtual ~AgentDoctor();
  AgentDoctor(const AgentDoctor&) = delete;
  AgentDoctor& operator=(const AgentDoctor&) = delete;

  // false: console mode; true: file mode (writes var/troubleshooting.json).
  void run_checks(bool to_json);
  // The troubleshooting record (the file mode's checks, in their order).
  json get_troubleshooting_data();
  // The file mode: the record, written to var/troubleshooting.json and returned.
  json write_troubleshooting_file();

  virtual bool check_service() = 0;
  ConfigFiles check_config_files();
  bool check_available_disk_space();
  Connection check_instance_connection();
  virtual Recovery check_agent_recovery() = 0;
  bool check_agent();
  virtual std::string get_operating_system_full_name() = 0;

  void print_message(const std::string& text);
  const HoldraConfig* config() const { return config_.get(); }
  const std::optional<std::string>& active_url() const { return active_url_; }
  static std::string check_title(const std::string& check_name);

 protected:
  struct Check {
    std::string name;
    std::function<bool()> run;  // the verdict
  };
  // The system's checks in console order; the shared ones by these names:
  // check_service, check_config_files, check_available_disk_space,
  // check_instance_connection, check_agent_recovery, check_agent.
  void set_checks(std::vector<Check> platform_checks);
  Check shared_check(const std::string& name);
  // The `available` megabytes of the computer's storage records.
  virtual json storage_records() = 0;
  // The system's keys of the record, after the shared ones.
  virtual void add_platform_data(json& record) = 0;
  // One check of the file mode: a failure is logged and gives `fallback`.
  json guarded(const std::string& name, const std::function<json()>& check, json fallback);

  DoctorEnvironment environment_;
  std::shared_ptr<Logger> log_;

 private:
  std::unique_ptr<HoldraAPI> make_api(const std::string& base_url, bool must_find_next_proxy_apiserver);

  std::unique_ptr<HoldraConfig> config_;
  std::optional<std::string> active_url_;
  bool silent_ = false;
  std::vector<Check> checks_;
};

// var/troubleshooting.json under the installation directory.
std::filesystem::path troubleshooting_file_path(const std::filesystem::path& app_path);

}  // namespace holdra
