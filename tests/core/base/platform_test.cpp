#include "core/base/platform.h"

#include <array>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "core/base/process.h"

namespace holdra {
namespace {

class FakeRunner : public CommandRunner {
 public:
  CommandResult result;
  bool fail = false;
  std::vector<std::string> calls;

  CommandResult run(const std::vector<std::string>& args) override {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    return answer(line);
  }
  CommandResult run_shell(const std::string& command_line) override { return answer("sh: " + command_line); }

 private:
  CommandResult answer(std::string call) {
    calls.push_back(std::move(call));
    if (fail) throw HoldraError("cannot start");
    return result;
  }
};

TEST(Platform, ThisBuildIsLinux) {
  EXPECT_EQ(current_platform(), "linux");
  EXPECT_FALSE(is_running_on_windows());
}

TEST(Commandexists, AsksWhichOnLinuxOnly) {
  const struct {
    const char* name;
    std::string_view platform;
    int exit_code;
    bool fail;
    std::optional<bool> expected;
    std::vector<std::string> calls;
  } cases[] = {
      {"found", "linux", 0, false, true, {"which lsblk"}},
      {"not found", "linux", 1, false, false, {"which lsblk"}},
      {"which cannot start", "linux", 0, true, false, {"which lsblk"}},
      {"windows", "windows", 0, false, std::nullopt, {}},
      {"macOS", "darwin", 0, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.result.exit_code = c.exit_code;
    runner.fail = c.fail;
    EXPECT_EQ(commandexists("lsblk", runner, c.platform), c.expected);
    EXPECT_EQ(runner.calls, c.calls);
  }
}

TEST(Commandexists, RealLookup) {
  EXPECT_EQ(commandexists("sh", host_command_runner()), true);
  EXPECT_EQ(commandexists("holdra-no-such-program", host_command_runner()), false);
}

TEST(GetCrontabListUnix, TextOrEmpty) {
  const struct {
    const char* name;
    std::string_view platform;
    int exit_code;
    bool fail;
    std::string expected;
    std::vector<std::string> calls;
  } cases[] = {
      {"listed", "linux", 0, false, "@reboot run\n", {"sh: crontab -l"}},
      {"no crontab", "linux", 1, false, "", {"sh: crontab -l"}},
      {"shell cannot start", "darwin", 0, true, "", {"sh: crontab -l"}},
      {"windows", "windows", 0, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.result = {c.exit_code, c.exit_code == 0 ? "@reboot run\n" : "", c.exit_code == 0 ? "" : "no crontab\n"};
    runner.fail = c.fail;
    EXPECT_EQ(get_crontab_list_unix(runner, c.platform), c.expected);
    EXPECT_EQ(runner.calls, c.calls);
  }
}

TEST(GetCrontabListUnix, RealCallGivesTextOrEmpty) {
  // Whether this user has a crontab (or crontab is installed) varies; it must not throw.
  EXPECT_NO_THROW(get_crontab_list_unix(host_command_runner()));
}

TEST(ParseLocaleName, LanguageAndEncoding) {
  const struct {
    std::string_view name;
    std::optional<std::string> expected;  // language/encoding
  } cases[] = {
      {"en_US.UTF-8", "en_US/UTF-8"},
      {"en_US.utf8", "en_US/UTF-8"},
      {"de_DE.ISO-8859-1", "de_DE/ISO-8859-1"},
      {"sr_RS.UTF-8@latin", "sr_RS/UTF-8"},
      {"es_ES.UTF-8:en_US", "es_ES/UTF-8"},
      {"C.UTF-8", std::nullopt},
      {"C", std::nullopt},
      {"POSIX", std::nullopt},
      {"en_US", std::nullopt},
      {"", std::nullopt},
      {".UTF-8", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = parse_locale_name(c.name);
    std::optional<std::string> joined;
    if (parts) joined = parts->language + "/" + parts->encoding;
    EXPECT_EQ(joined, c.expected);
  }
}

// Sets locale variables for one case and puts the old values back.
class LocaleEnv {
 public:
  static constexpr const char* NAMES[] = {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"};
  explicit LocaleEnv(const std::array<const char*, 4>& values) {
    for (std::size_t i = 0; i < 4; ++i) {
      const char* old = std::getenv(NAMES[i]);
      saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
      set(NAMES[i], values[i] ? std::optional<std::string>(values[i]) : std::nullopt);
    }
  }
  ~LocaleEnv() {
    for (std::size_t i = 0; i < 4; ++i) set(NAMES[i], saved_[i]);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::array<std::optional<std::string>, 4> saved_;
};

TEST(CurrentLang, FirstLocaleVariableSet) {
  const struct {
    const char* name;
    std::array<const char*, 4> env;  // LC_ALL, LC_CTYPE, LANG, LANGUAGE
    json expected;
  } cases[] = {
      {"LANG", {nullptr, nullptr, "en_US.UTF-8", nullptr}, "en_US/UTF-8"},
      {"LC_ALL first", {"de_DE.utf8", "fr_FR.UTF-8", "en_US.UTF-8", nullptr}, "de_DE/UTF-8"},
      {"empty is unset", {"", "fr_FR.UTF-8", "en_US.UTF-8", nullptr}, "fr_FR/UTF-8"},
      {"LANGUAGE last", {nullptr, nullptr, nullptr, "pt_BR.UTF-8:pt"}, "pt_BR/UTF-8"},
      {"C locale", {nullptr, nullptr, "C", nullptr}, nullptr},
      {"nothing set", {nullptr, nullptr, nullptr, nullptr}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocaleEnv env(c.env);
    EXPECT_EQ(current_lang(), c.expected);
  }
}

TEST(FormatOsVersion, OneLine) {
  const struct {
    std::string_view system, release, machine, libc, expected;
  } cases[] = {
      {"Linux", "6.1.0-18-amd64", "x86_64", "glibc2.36", "Linux-6.1.0-18-amd64-x86_64-with-glibc2.36"},
      {"Darwin", "23.1.0", "arm64", "", "Darwin-23.1.0-arm64"},
      {"Linux", "", "aarch64", "", "Linux-aarch64"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_os_version(c.system, c.release, c.machine, c.libc), c.expected);
}

TEST(Platform, GuardedFactsOfThisHost) {
  auto version = os_version();
  ASSERT_TRUE(version.is_string());
  EXPECT_TRUE(version.get<std::string>().starts_with("Linux-")) << version;
  auto user = current_user();
  ASSERT_TRUE(user.is_string());
  EXPECT_FALSE(user.get<std::string>().empty());
  EXPECT_TRUE(std::filesystem::is_directory(get_temp_path()));
}

}  // namespace
}  // namespace holdra
