#include "core/base/platform.h"

#include <cstdlib>
#include <vector>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/process.h"
#include "core/base/value_guard.h"

namespace holdra {

namespace {

#if defined(_WIN32)
constexpr std::string_view THIS_PLATFORM = WINDOWS_PLATFORM;
#elif defined(__APPLE__)
constexpr std::string_view THIS_PLATFORM = OSX_PLATFORM;
#else
constexpr std::string_view THIS_PLATFORM = LINUX_PLATFORM;
#endif

Logger& log() { return *get_logger(AGENT_LOG_NAME); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

std::string_view current_platform() { return THIS_PLATFORM; }

bool is_running_on_windows() { return current_platform() == WINDOWS_PLATFORM; }

std::optional<bool> commandexists(std::string_view name, CommandRunner& runner, std::string_view platform) {
  if (platform != LINUX_PLATFORM) {
    log().error("Running in a non Linux OS!");
    return std::nullopt;
  }
  try {
    return runner.run({"which", std::string(name)}).exit_code == 0;
  } catch (const HoldraError& e) {
    log().log(LogLevel::WARNING, "Cannot run which", e);
    return false;
  }
}

std::string get_crontab_list_unix(CommandRunner& runner, std::string_view platform) {
  if (platform == WINDOWS_PLATFORM) return "";
  try {
    auto result = runner.run_shell("crontab -l");
    if (result.exit_code == 0) return result.out;
    log().error("Couldn't get crontab information");
  } catch (const HoldraError& e) {
    log().log(LogLevel::ERROR, "Couldn't get crontab information", e);
  }
  return "";
}

std::optional<LocaleParts> parse_locale_name(std::string_view name) {
  if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  auto dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  auto language = name.substr(0, dot);
  if (language == "C" || language == "POSIX") return std::nullopt;
  std::string encoding(name.substr(dot + 1));
  auto key = ascii_lower(encoding);
  if (key == "utf8" || key == "utf-8") encoding = "UTF-8";
  return LocaleParts{std::string(language), encoding};
}

json current_lang() {
  return host_value_guard(log()).run("current_lang", GuardSpec{}, []() -> json {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
      auto value = env_value(var);
      if (value.empty()) continue;
      auto parts = parse_locale_name(value);
      if (!parts) throw HoldraError("No language and encoding in the locale " + std::string(value));
      return parts->language + "/" + parts->encoding;
    }
    throw HoldraError("No default locale is set");
  });
}

std::string format_os_version(std::string_view system, std::string_view release, std::string_view machine,
                              std::string_view libc) {
  std::string line;
  for (auto part : {system, release, machine}) {
    if (part.empty()) continue;
    if (!line.empty()) line += '-';
    line += part;
  }
  if (!libc.empty()) line += "-with-" + std::string(libc);
  return line;
}

std::filesystem::path get_temp_path() { return std::filesystem::temp_directory_path(); }

}  // namespace holdra
