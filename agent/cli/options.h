#pragma once
// The agent's command line: the option table, the parser and the choice of the
// one action that a command line selects.

#include <optional>
#include <string>
#include <vector>

namespace holdra {

struct CommandLine {
  bool help = false;
  bool version = false;
  bool agent_id = false;
  bool config = false;
  bool send = false;
  bool geolocation = false;
  bool winupdates = false;
  bool zip_log = false;
  bool doctor = false;
  bool run_deployment_on_demand = false;
  bool uninstall = false;
  bool proxy_discovery_enabled = false;
  bool verify_certs = false;
  std::optional<std::string> json;
  std::optional<std::string> remocker;
  std::optional<std::string> secret_key;
  std::optional<std::string> server_public_key;
  std::optional<std::string> validate_server;
  std::string proxy_pac_url;
};

// Parses the arguments (without the program name). Throws UsageError with a
// one-line reason on an unknown option, a missing value or a stray argument.
CommandLine parse_command_line(const std::vector<std::string>& args);

std::string usage_text();
std::string help_text();

enum class Action {
  print_version,
  print_agent_id,
  print_config,
  print_inventory,
  send_inventory,
  print_geolocation,
  record_probes,
  print_windows_updates,
  troubleshooting_archive,
  agent_doctor,
  deployment_on_demand,
  report_uninstall,
  store_secret_key,
  store_server_public_key,
  validate_server,
  run_agent,
};

// The first action in dispatch order whose option holds.
Action choose_action(const CommandLine& cmd);

}  // namespace holdra
