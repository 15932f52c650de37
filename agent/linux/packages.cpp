#include "linux/packages.h"

#include <functional>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "core/base/platform.h"
#include "core/base/process.h"
#include "core/base/system_calls.h"
#include "linux/text_fields.h"
#include "linux/tool_output.h"

namespace holdra {

namespace {

json package(std::string_view manufacturer, std::string_view name, std::string_view version, json install_date) {
  return json{{"manufacturer", manufacturer},
              {"name", name},
              {"version", version},
              {"install_date", std::move(install_date)},
              {"repository", NO_REPOSITORY}};
}

// "name version" lines, as rpm and pacman list them.
json parse_name_version_lines(std::string_view output, std::string_view tool) {
  json packages = json::array();
  for (auto line : text_lines(output)) {
    if (strip_text(line).empty()) continue;
    const auto words = text_words(line);
    if (words.size() != 2) throw PackageListError(fmt::format("Unexpected {} line: {}", tool, line));
    packages.push_back(package(LINUX_MANUFACTURER, words[0], words[1], UNKNOWN_INSTALL_DATE));
  }
  return packages;
}

CommandResult command_result(const json& answer) {
  CommandResult result;
  result.out = command_stdout(answer);
  result.err = command_stderr(answer);
  result.exit_code = answer["exit_code"].is_number_integer() ? answer["exit_code"].get<int>() : -1;
  return result;
}

// Lets `which` (through commandexists) run over SystemCalls.
class SystemCallsRunner : public CommandRunner {
 public:
  explicit SystemCallsRunner(LinuxCalls sys) : sys_(sys) {}
  CommandResult run(const std::vector<std::string>& args) override {
    return command_result(sys_.run_command(args, TOOL_TIME_LIMIT));
  }
  CommandResult run_shell(const std::string& command_line) override {
    return command_result(sys_.run_shell(command_line, TOOL_TIME_LIMIT));
  }

 private:
  LinuxCalls sys_;
};

using Parser = json (*)(std::string_view);

json list_packages(LinuxCalls sys, Logger& log, std::string_view tool, const std::vector<std::string>& argv,
                   Parser parse) {
  const json answer = sys.run_command(argv, PACKAGE_LISTING_TIME_LIMIT);
  if (!command_finished(answer)) throw HoldraError(fmt::format("{} did not finish", argv.front()));
  json packages = parse(command_stdout(answer));
  log.info("Find {} packages with {}", packages.size(), tool);
  if (packages.empty()) log.debug("{} stderr: {}", tool, command_stderr(answer));
  return packages;
}

}  // namespace

json parse_dpkg_packages(std::string_view output) {
  json packages = json::array();
  for (auto line : text_lines(output)) {
    if (strip_text(line).empty()) continue;
    // Package and version hold no blank; the maintainer is the rest of the line.
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) throw PackageListError(fmt::format("Unexpected dpkg line: {}", line));
    packages.push_back(package(strip_text(line.substr(second + 1)), strip_text(line.substr(0, first)),
                               strip_text(line.substr(first + 1, second - first - 1)), nullptr));
  }
  return packages;
}

json parse_rpm_packages(std::string_view output) { return parse_name_version_lines(output, "rpm"); }

json parse_pacman_packages(std::string_view output) { return parse_name_version_lines(output, "pacman"); }

json get_installed_packages(LinuxCalls sys) {
  auto& log = *get_logger("packages");
  SystemCallsRunner runner(sys);
  auto found = [&](std::string_view tool) { return commandexists(tool, runner, sys.platform()).value_or(false); };
  try {
    if (found("dpkg-query")) {
      log.info("Getting packages using dpkg");
      return list_packages(sys, log, "dpkg",
                           {"dpkg-query", "--show", "--showformat=${Package} ${Version} ${Maintainer}\n"},
                           parse_dpkg_packages);
    }
    if (found("rpm")) {
      log.info("Getting packages using rpm");
      const std::vector<std::string> query = {"rpm", "-qa", "--queryformat", "%{NAME} %{VERSION}\n"};
      json packages = list_packages(sys, log, "rpm", query, parse_rpm_packages);
      if (packages.empty()) {
        log.info("Rebuilding rpm database...");
        sys.run_command({"rpm", "--rebuilddb"}, PACKAGE_DATABASE_REBUILD_TIME_LIMIT);
        packages = list_packages(sys, log, "rpm", query, parse_rpm_packages);
      }
      return packages;
    }
    if (found("pacman")) {
      log.info("Getting packages using pacman");
      return list_packages(sys, log, "pacman", {"pacman", "-Qe"}, parse_pacman_packages);
    }
    if (found("yum")) return json::array();
    log.warning("Package manager not found! Returning an empty installed package list.");
  } catch (const std::exception& e) {
    log.log(LogLevel::WARNING, "Cannot list the installed packages", e);
  }
  return json::array();
}

}  // namespace holdra
