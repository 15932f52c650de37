#include "cli/options.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/base/errors.h"

namespace holdra {

namespace {

struct OptionSpec {
  std::string_view short_name;  // may be empty
  std::string_view long_name;
  std::string_view metavar;     // empty: a flag without argument
  std::string_view help;        // empty: hidden
  bool CommandLine::*flag;
  std::optional<std::string> CommandLine::*value;
};

constexpr std::array<OptionSpec, 19> OPTIONS = {{
    {"-h", "--help", "", "show this help message and exit", &CommandLine::help, nullptr},
    {"-v", "--version", "", "show agent version", &CommandLine::version, nullptr},
    {"-id", "--agent-id", "", "get agent id", &CommandLine::agent_id, nullptr},
    {"-c", "--config", "", "show agent config", &CommandLine::config, nullptr},
    {"-s", "--send", "", "send json", &CommandLine::send, nullptr},
    {"-g", "--geolocation", "", "print geolocation", &CommandLine::geolocation, nullptr},
    {"", "--remocker", "REMOCKER", "Generate a remocker file", nullptr, &CommandLine::remocker},
    {"", "--winupdates", "", "print windows updates", &CommandLine::winupdates, nullptr},
    {"-zl", "--zip-log", "", "Generate zip file with logs", &CommandLine::zip_log, nullptr},
    {"", "--doctor", "", "Agent compatibility check", &CommandLine::doctor, nullptr},
    {"", "--run-deployment-on-demand", "", "Get and run deployment actions on demand",
     &CommandLine::run_deployment_on_demand, nullptr},
    {"-j", "--json", "JSON", "", nullptr, &CommandLine::json},
    {"", "--uninstall", "", "", &CommandLine::uninstall, nullptr},
    {"", "--secret-key", "SECRET_KEY", "", nullptr, &CommandLine::secret_key},
    {"", "--server-public-key", "SERVER_PUBLIC_KEY", "", nullptr, &CommandLine::server_public_key},
    {"", "--validate-server", "VALIDATE_SERVER", "", nullptr, &CommandLine::validate_server},
    {"", "--proxy-discovery-enabled", "", "", &CommandLine::proxy_discovery_enabled, nullptr},
    {"", "--proxy-pac-url", "PROXY_PAC_URL", "", nullptr, nullptr},  // stored in proxy_pac_url
    {"", "--verify-certs", "", "", &CommandLine::verify_certs, nullptr},
}};

const OptionSpec* find_option(std::string_view name) {
  for (const auto& o : OPTIONS)
    if (name == o.long_name || (!o.short_name.empty() && name == o.short_name)) return &o;
  return nullptr;
}

bool is_option_token(std::string_view token) {
  auto eq = token.find('=');
  return find_option(token.substr(0, token.starts_with("--") ? eq : std::string_view::npos)) != nullptr;
}

std::string option_label(const OptionSpec& o) {
  return o.short_name.empty() ? std::string(o.long_name) : fmt::format("{}/{}", o.short_name, o.long_name);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cmd;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view token = args[i];
    std::optional<std::string> inline_value;
    std::string_view name = token;
    if (token.starts_with("--")) {
      if (auto eq = token.find('='); eq != std::string_view::npos) {
        name = token.substr(0, eq);
        inline_value = std::string(token.substr(eq + 1));
      }
    }
    const OptionSpec* spec = token.starts_with("-") ? find_option(name) : nullptr;
    if (!spec) throw UsageError(fmt::format("unrecognized arguments: {}", token));

    if (spec->metavar.empty()) {
      if (inline_value) throw UsageError(fmt::format("argument {}: ignored explicit argument '{}'",
                                                     option_label(*spec), *inline_value));
      cmd.*(spec->flag) = true;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      // The next word is the value unless it is itself one of our options; a
      // key text such as "-----BEGIN PUBLIC KEY-----..." is a value.
      if (i + 1 >= args.size() || is_option_token(args[i + 1]))
        throw UsageError(fmt::format("argument {}: expected one argument", option_label(*spec)));
      value = args[++i];
    }
    if (spec->value)
      cmd.*(spec->value) = std::move(value);
    else
      cmd.proxy_pac_url = std::move(value);
  }
  return cmd;
}

std::string usage_text() {
  std::string usage = "usage: agent";
  for (const auto& o : OPTIONS) {
    if (o.help.empty()) continue;
    auto name = o.short_name.empty() ? o.long_name : o.short_name;
    usage += o.metavar.empty() ? fmt::format(" [{}]", name) : fmt::format(" [{} {}]", name, o.metavar);
  }
  return usage + "\n";
}

std::string help_text() {
  std::string text = usage_text() + "\noptions:\n";
  for (const auto& o : OPTIONS) {
    if (o.help.empty()) continue;
    std::string names = o.short_name.empty() ? std::string(o.long_name)
                                             : fmt::format("{}, {}", o.short_name, o.long_name);
    if (!o.metavar.empty()) names += fmt::format(" {}", o.metavar);
    if (names.size() <= 20)
      text += fmt::format("  {:<22}{}\n", names, o.help);
    else
      text += fmt::format("  {}\n  {:<22}{}\n", names, "", o.help);
  }
  return text;
}

Action choose_action(const CommandLine& cmd) {
  auto non_empty = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (cmd.version) return Action::print_version;
  if (cmd.agent_id) return Action::print_agent_id;
  if (cmd.config) return Action::print_config;
  if (cmd.json) return Action::print_inventory;
  if (cmd.send) return Action::send_inventory;
  if (cmd.geolocation) return Action::print_geolocation;
  if (cmd.remocker) return Action::record_probes;
  if (cmd.winupdates) return Action::print_windows_updates;
  if (cmd.zip_log) return Action::troubleshooting_archive;
  if (cmd.doctor) return Action::agent_doctor;
  if (cmd.run_deployment_on_demand) return Action::deployment_on_demand;
  if (cmd.uninstall) return Action::report_uninstall;
  if (non_empty(cmd.secret_key)) return Action::store_secret_key;
  if (non_empty(cmd.server_public_key)) return Action::store_server_public_key;
  if (non_empty(cmd.validate_server)) return Action::validate_server;
  return Action::run_agent;
}

}  // namespace holdra
