#include "core/base/geolocation.h"

#include "core/base/logger.h"
#include "core/base/value_guard.h"

namespace holdra {

namespace {
std::shared_ptr<Logger> log() { return get_logger("utils"); }
}  // namespace

json parse_geolocation_output(std::string_view output) {
  if (!output.starts_with(GEOLOCATION_PREFIX)) return json::object();
  auto line = output.substr(GEOLOCATION_PREFIX.size());
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto bar = line.find('|');
  if (bar == std::string_view::npos) return json::object();
  auto latitude = line.substr(0, bar);
  auto longitude = line.substr(bar + 1);
  if (latitude.empty() || longitude.empty()) return json::object();
  return json{{"latitude", std::string(latitude)}, {"longitude", std::string(longitude)}};
}

std::string powershell_single_quote(std::string_view text) {
  // PowerShell ends a single-quoted string at ' and at the typographic single
  // quotes U+2018 to U+201B; each is kept literally by doubling it.
  static constexpr std::string_view typographic[] = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      quoted += "''";
      ++i;
      continue;
    }
    bool doubled = false;
    for (auto q : typographic) {
      if (text.substr(i).starts_with(q)) {
        quoted.append(q).append(q);
        i += q.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) quoted += text[i++];
  }
  quoted += "'";
  return quoted;
}

std::string geolocation_command_line(const std::filesystem::path& app_path) {
  auto script = (app_path / GEOLOCATION_SCRIPT).make_preferred().string();
  if (script.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string::npos)
    throw HoldraError("Unsupported characters in the geolocation script path " + script);
  return "powershell.exe -ExecutionPolicy bypass -Command \"& " + powershell_single_quote(script) + "\"";
}

json get_geolocation(const std::filesystem::path& app_path, CommandRunner& runner) {
  auto logger = log();
  GuardSpec spec;
  spec.expected = {Kind::Map};
  spec.default_response = json::object();
  return host_value_guard(*logger).run("get_geolocation", spec, [&]() -> json {
    logger->info("trying to get geolocation.");
    auto result = runner.run_shell(geolocation_command_line(app_path));
    if (!result.err.empty()) logger->warning("{}", result.err);
    if (!result.out.starts_with(GEOLOCATION_PREFIX)) return json::object();
    logger->info("Geolocation: {}", result.out);
    return parse_geolocation_output(result.out);
  });
}

}  // namespace holdra
