#pragma once
// Facts about the operating system the agent runs on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace holdra {

using json = nlohmann::ordered_json;

class CommandRunner;

// "windows", "linux" or "darwin": fixed when the agent is built.
std::string_view current_platform();
bool is_running_on_windows();

// Linux only: whether `which NAME` succeeds. On other systems it logs an error
// and answers nothing. `platform` exists for tests.
std::optional<bool> commandexists(std::string_view name, CommandRunner& runner,
                                  std::string_view platform = current_platform());

// The user's crontab ("crontab -l" through the shell); "" when that fails and on Windows.
std::string get_crontab_list_unix(CommandRunner& runner, std::string_view platform = current_platform());

// Language and encoding of a locale name ("en_US.UTF-8" -> {"en_US", "UTF-8"}).
// The encoding is given in its usual spelling ("utf8" -> "UTF-8"). Nothing for
// the C and POSIX locales and for a name without an encoding.
struct LocaleParts {
  std::string language;
  std::string encoding;
};
std::optional<LocaleParts> parse_locale_name(std::string_view name);

// Guarded text: the default locale, from LC_ALL, LC_CTYPE, LANG or LANGUAGE
// (the first one set), as language + "/" + encoding, e.g. "en_US/UTF-8".
json current_lang();
// Guarded text: the login name of the user the agent runs as.
json current_user();
// Guarded text: one line describing the system, made of the kernel name, its
// release, the machine and the C library when known:
// "Linux-6.1.0-18-amd64-x86_64-with-glibc2.36".
json os_version();
// The C library the agent runs on, as os_version shows it ("glibc2.36"); "" when unknown.
std::string libc_description();
std::string format_os_version(std::string_view system, std::string_view release, std::string_view machine,
                              std::string_view libc);

std::filesystem::path get_temp_path();

}  // namespace holdra
