#include "core/base/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/base/errors.h"
#include "core/base/log_sink.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using holdra::testing::TempDir;
using namespace std::chrono_literals;

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Runs `body` on a new thread, named `name` when one is given, and waits for it.
void run_on_thread(const std::string& name, const std::function<void()>& body) {
  std::thread worker([&] {
    if (!name.empty()) set_thread_name(name);
    body();
  });
  worker.join();
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Every test gets its own var/ and a console captured in a temporary file.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = std::tmpfile();
    ASSERT_NE(console_, nullptr);
    set_console_stream(console_);
    setup_logging(var());
  }
  void TearDown() override {
    set_console_stream(stdout);
    std::fclose(console_);
    set_root_level(LogLevel::DEBUG);
  }

  std::filesystem::path var() const { return tmp_ / "var"; }
  std::string var_file(std::string_view name) const { return TempDir::read_file(var() / name); }
  std::string console() const {
    std::fflush(console_);
    std::rewind(console_);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, console_)) > 0;) text.append(buf, n);
    return text;
  }

  TempDir tmp_;
  std::FILE* console_ = nullptr;
};

TEST(FormatLogLine, WritesUtcTimeWithMillisecondsAndTheFields) {
  struct Case {
    std::int64_t epoch_ms;
    LogLevel level;
    std::string_view message;
    std::string_view expected;
  };
  const Case cases[] = {
      {1700000000123, LogLevel::INFO, "Ready",
       "2023-11-14 22:13:20,123 - 140245 - query-inventory-thread - holdra-agent - INFO - Ready\n"},
      {1709251199005, LogLevel::CRITICAL, "leap day, padded milliseconds",
       "2024-02-29 23:59:59,005 - 140245 - query-inventory-thread - holdra-agent - CRITICAL - leap day, padded "
       "milliseconds\n"},
      {946684799999, LogLevel::WARNING, "last millisecond of a year",
       "1999-12-31 23:59:59,999 - 140245 - query-inventory-thread - holdra-agent - WARNING - last millisecond of a "
       "year\n"},
      {0, LogLevel::DEBUG, "Main error\nholdra::FileError: x",
       "1970-01-01 00:00:00,000 - 140245 - query-inventory-thread - holdra-agent - DEBUG - Main error\n"
       "holdra::FileError: x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const Clock::wall_time time{std::chrono::milliseconds{c.epoch_ms}};
    EXPECT_EQ(format_log_line(time, 140245, "query-inventory-thread", "holdra-agent", c.level, c.message), c.expected);
  }
}

TEST(SystemLogEntry, TakesWarningsAndErrorsAsThreadLoggerAndMessage) {
  const std::string long_ascii(SYSTEM_LOG_MAX_TEXT + 10, 'a');
  // A two-byte character straddling the limit is dropped whole.
  const std::string long_accented =
      std::string(SYSTEM_LOG_MAX_TEXT - std::string_view("T - L - ").size() - 1, 'a') + "\xC3\xA9 tail";
  struct Case {
    LogLevel level;
    std::string message;
    std::optional<int> type;
    std::string text;
  };
  const Case cases[] = {
      {LogLevel::DEBUG, "detail", std::nullopt, ""},
      {LogLevel::INFO, "Starting agent...", std::nullopt, ""},
      {LogLevel::WARNING, "Invalid value of debug in config file, using false", SYSTEM_LOG_WARNING,
       "T - L - Invalid value of debug in config file, using false"},
      {LogLevel::ERROR, "Main error\nholdra::FileError: x", SYSTEM_LOG_ERROR, "T - L - Main error\nholdra::FileError: x"},
      {LogLevel::CRITICAL, "Error starting agent", SYSTEM_LOG_ERROR, "T - L - Error starting agent"},
      {LogLevel::WARNING, long_ascii, SYSTEM_LOG_WARNING, ("T - L - " + long_ascii).substr(0, SYSTEM_LOG_MAX_TEXT)},
      {LogLevel::WARNING, long_accented, SYSTEM_LOG_WARNING,
       ("T - L - " + long_accented).substr(0, SYSTEM_LOG_MAX_TEXT - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 60));
    const std::string line = c.message + "\n";
    const auto entry = system_log_entry(LogRecord{c.level, 7, "T", "L", c.message, line});
    ASSERT_EQ(entry.has_value(), c.type.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->type, *c.type);
    EXPECT_EQ(entry->text, c.text);
    EXPECT_LE(entry->text.size(), SYSTEM_LOG_MAX_TEXT);
  }
}

// Restores the time zone of the process when the test ends.
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZoneScope() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::int64_t field(const std::string& text) {
  std::int64_t value = -1;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

TEST_F(LoggerTest, ConsoleLineCarriesUtcTimeThreadIdentityAndName) {
  // Five and a half hours ahead of UTC, so a local time could not pass for UTC.
  TimeZoneScope tz("XYZ-5:30");
  const std::time_t probe = 1700000000;
  std::tm local{};
  localtime_r(&probe, &local);
  ASSERT_NE(local.tm_hour, 22) << "the time zone did not take effect";

  struct Case {
    std::string thread;  // empty: the main thread; "-": a thread that never set a name
    std::string expected_name;
  };
  const Case cases[] = {
      {"", "MainThread"},
      {"-", "Thread-[0-9]+"},
      {"query-inventory-thread", "query-inventory-thread"},
  };
  const std::regex line_re(
      R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),(\d{3}) - (\d+) - (\S+) - format-test - WARNING - )"
      R"(disk counter missing$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    std::fclose(console_);
    console_ = std::tmpfile();
    set_console_stream(console_);

    std::uint64_t thread_id = 0;
    Clock::wall_time before, after;
    auto body = [&] {
      thread_id = static_cast<std::uint64_t>(pthread_self());
      before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
      get_logger("format-test")->warning("disk counter {}", "missing");
      after = std::chrono::system_clock::now();
    };
    if (c.thread.empty())
      body();
    else
      run_on_thread(c.thread == "-" ? "" : c.thread, body);

    const auto lines = lines_of(console());
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, line_re)) << lines[0];
    EXPECT_EQ(field(m[8]), static_cast<std::int64_t>(thread_id));
    EXPECT_TRUE(std::regex_match(m[9].str(), std::regex(c.expected_name))) << m[9];

    using namespace std::chrono;
    const year_month_day date{year{static_cast<int>(field(m[1]))}, month{static_cast<unsigned>(field(m[2]))},
                              day{static_cast<unsigned>(field(m[3]))}};
    const Clock::wall_time logged = sys_days{date} + hours{field(m[4])} + minutes{field(m[5])} +
                                    seconds{field(m[6])} + milliseconds{field(m[7])};
    EXPECT_LE(before, logged);
    EXPECT_LE(logged, after);
  }
}

TEST_F(LoggerTest, RecordsReachTheFilesOfTheirThreadAndOfIsolatedLoggers) {
  struct Case {
    std::string label;
    std::string thread;  // empty: the main thread
    bool thread_logging;
    std::string logger;
    bool isolated;
    std::vector<std::string> in_files;
    std::vector<std::string> not_in_files;
  };
  const Case cases[] = {
      {"task manager record", "query-inventory-thread", true, "task-manager", false,
       {"log_query-inventory-thread"},
       {"log_MainThread", "log_software-deployment"}},
      {"deployment record on the task manager", "query-inventory-thread", true, "software-deployment", true,
       {"log_software-deployment", "log_query-inventory-thread"},
       {"log_MainThread"}},
      {"main thread record", "", true, "holdra-agent", false,
       {"log_MainThread"},
       {"log_query-inventory-thread", "log_software-deployment"}},
      {"thread without its own file", "software-metering", false, "software-metering", false,
       {},
       {"log_MainThread", "log_software-metering"}},
      {"deployment record on a thread without its own file", "software-metering", false, "software-deployment",
       true,
       {"log_software-deployment"},
       {"log_MainThread", "log_software-metering"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh var/ per case: the isolated file must follow it.
    TempDir dir;
    setup_logging(dir / "var");
    start_thread_logging();
    const std::string message = "record of " + c.label;
    auto body = [&] {
      if (c.thread_logging) start_thread_logging();
      get_logger(c.logger, c.isolated)->info("{}", message);
    };
    if (c.thread.empty())
      body();
    else
      run_on_thread(c.thread, body);

    for (const auto& name : c.in_files)
      EXPECT_EQ(count_of(TempDir::read_file(dir / "var" / name), message), 1u) << name;
    for (const auto& name : c.not_in_files)
      EXPECT_EQ(count_of(TempDir::read_file(dir / "var" / name), message), 0u) << name;
    EXPECT_EQ(count_of(console(), message), 1u);
  }
}

TEST_F(LoggerTest, AgentWideLevelFiltersConsoleAndFiles) {
  struct Case {
    LogLevel root;
    std::vector<std::string> expected_levels;
  };
  const Case cases[] = {
      {LogLevel::DEBUG, {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}},
      {LogLevel::INFO, {"INFO", "WARNING", "ERROR", "CRITICAL"}},
      {LogLevel::ERROR, {"ERROR", "CRITICAL"}},
  };
  const std::regex level_re(R"( - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - )");
  auto levels_in = [&](const std::string& text) {
    std::vector<std::string> levels;
    for (const auto& line : lines_of(text)) {
      std::smatch m;
      if (std::regex_search(line, m, level_re)) levels.push_back(m[1]);
    }
    return levels;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(log_level_name(c.root));
    TempDir dir;
    std::fclose(console_);
    console_ = std::tmpfile();
    set_console_stream(console_);
    setup_logging(dir / "var");
    set_root_level(c.root);
    EXPECT_EQ(root_level(), c.root);
    start_thread_logging();
    run_on_thread("query-inventory-thread", [] {
      start_thread_logging();
      auto log = get_logger("software-deployment", true);
      log->debug("d");
      log->info("i");
      log->warning("w");
      log->error("e");
      log->critical("c");
    });
    auto log = get_logger("holdra-agent");
    log->debug("d");
    log->info("i");
    log->warning("w");
    log->error("e");
    log->critical("c");

    EXPECT_EQ(levels_in(TempDir::read_file(dir / "var/log_MainThread")), c.expected_levels);
    EXPECT_EQ(levels_in(TempDir::read_file(dir / "var/log_query-inventory-thread")), c.expected_levels);
    EXPECT_EQ(levels_in(TempDir::read_file(dir / "var/log_software-deployment")), c.expected_levels);
    auto twice = c.expected_levels;
    twice.insert(twice.end(), c.expected_levels.begin(), c.expected_levels.end());
    EXPECT_EQ(levels_in(console()), twice);
  }
}

TEST(RotatingFileSink, KeepsAtMostFiveBackupsAndDropsTheOldest) {
  struct Case {
    std::string label;
    std::string existing;  // content of the live file before the sink opens it
    std::size_t width;     // bytes per line, newline included
    int lines;
    std::map<std::string, std::vector<int>> expected;  // file suffix -> line numbers; "old" is `existing`
  };
  const Case cases[] = {
      {"fills up to the limit", "", 50, 2, {{"", {1, 2}}}},
      {"rotates when a line would exceed the limit", "", 50, 3, {{"", {3}}, {".1", {1, 2}}}},
      {"five rotations keep five backups",
       "",
       50,
       12,
       {{"", {11, 12}}, {".1", {9, 10}}, {".2", {7, 8}}, {".3", {5, 6}}, {".4", {3, 4}}, {".5", {1, 2}}}},
      {"the sixth rotation deletes the oldest copy",
       "",
       50,
       13,
       {{"", {13}}, {".1", {11, 12}}, {".2", {9, 10}}, {".3", {7, 8}}, {".4", {5, 6}}, {".5", {3, 4}}}},
      {"counts what the file already held", std::string(79, 'x') + "\n", 50, 1, {{"", {1}}, {".1", {0}}}},
      {"a line longer than the limit goes into an empty file", "", 150, 2, {{"", {2}}, {".1", {1}}}},
  };
  auto line = [](int n, std::size_t width) {
    std::string text = "line " + std::to_string(n);
    text.resize(width - 1, '.');
    return text + "\n";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (!c.existing.empty()) dir.write("log_software-deployment", c.existing);
    {
      RotatingFileSink sink(dir / "log_software-deployment", 100, 5);
      for (int n = 1; n <= c.lines; ++n) {
        const std::string text = line(n, c.width);
        sink.emit(LogRecord{LogLevel::INFO, 1, "MainThread", "software-deployment", text, text});
      }
    }
    std::set<std::string> expected_files;
    for (const auto& [suffix, numbers] : c.expected) {
      const std::string name = "log_software-deployment" + suffix;
      expected_files.insert(name);
      std::string content;
      for (int n : numbers) content += n == 0 ? c.existing : line(n, c.width);
      EXPECT_EQ(dir.read(name), content) << name;
    }
    EXPECT_EQ(files_in(dir.path()), expected_files);
  }
}

TEST_F(LoggerTest, ThreadRestartedUnderTheSameNameWritesEachLineOnce) {
  start_thread_logging();
  start_thread_logging();
  get_logger("holdra-agent")->info("main once");
  for (const char* run : {"first run", "second run", "third run"}) {
    run_on_thread("software-metering", [run] {
      start_thread_logging();
      start_thread_logging();
      get_logger("software-metering")->info("{}", run);
    });
  }
  const std::string metering = var_file("log_software-metering");
  EXPECT_EQ(lines_of(metering).size(), 3u);
  for (const char* run : {"first run", "second run", "third run"}) EXPECT_EQ(count_of(metering, run), 1u) << run;
  EXPECT_EQ(count_of(var_file("log_MainThread"), "main once"), 1u);
  EXPECT_EQ(files_in(var()), (std::set<std::string>{"log_MainThread", "log_software-metering"}));
}

TEST_F(LoggerTest, ConsoleMuteKeepsOnlyCriticalOnTheConsoleAndRestoresIt) {
  start_thread_logging();
  auto log = get_logger("doctor");
  log->info("before");
  {
    DisableConsoleLogging mute;
    log->error("muted error");
    log->critical("muted critical");
  }
  log->info("after");
  const std::string out = console();
  EXPECT_EQ(count_of(out, "before"), 1u);
  EXPECT_EQ(count_of(out, "muted error"), 0u);
  EXPECT_EQ(count_of(out, "muted critical"), 1u);
  EXPECT_EQ(count_of(out, "after"), 1u);
  const std::string file = var_file("log_MainThread");
  for (const char* text : {"before", "muted error", "muted critical", "after"})
    EXPECT_EQ(count_of(file, text), 1u) << text;
}

TEST_F(LoggerTest, WarningCaptureAppendsMessageTextOfTheCallingThread) {
  const auto path = var() / "data_metering_error.log";
  std::ofstream(path) << "earlier\n";
  auto log = get_logger("resource-metering");
  {
    WarningConsoleLogging capture(path);
    log->info("quiet");
    log->warning("disk counter missing");
    run_on_thread("query-inventory-thread", [] { get_logger("task-manager")->warning("other thread warning"); });
    try {
      throw FileError("wmi down");
    } catch (const std::exception& e) {
      log->log(LogLevel::ERROR, "Failed to get resources", e);
    }
  }
  log->warning("after the scope");
  EXPECT_EQ(TempDir::read_file(path),
            "earlier\ndisk counter missing\nFailed to get resources\nholdra::FileError: wmi down\n");
}

TEST_F(LoggerTest, WarningCaptureWithoutPathWarnsAndCapturesNothing) {
  {
    WarningConsoleLogging capture("");
    get_logger("resource-metering")->warning("not captured");
  }
  const std::string out = console();
  EXPECT_THAT(out, ::testing::HasSubstr(" - root - WARNING - log_filepath is not set\n"));
  EXPECT_THAT(out, ::testing::HasSubstr(" - resource-metering - WARNING - not captured\n"));
  EXPECT_TRUE(files_in(var()).empty());
}

TEST(LogFiles, PathUnderARegularFileIsAFileError) {
  TempDir dir;
  dir.write("blocked", "a regular file where a directory should be");
  const std::vector<std::function<void()>> cases = {
      [&] { setup_logging(dir / "blocked" / "var"); },
      [&] { WarningConsoleLogging capture(dir / "blocked" / "data_metering_error.log"); },
  };
  for (const auto& attempt : cases) EXPECT_THROW(attempt(), FileError);
}

TEST(LogFiles, MissingVarFolderIsCreatedOwnerOnlyAndAnExistingOneIsKept) {
  namespace fs = std::filesystem;
  struct Case {
    std::optional<fs::perms> existing;  // the folder before set-up, if any
    fs::perms expected;
  };
  const Case cases[] = {
      {std::nullopt, fs::perms::owner_all},
      {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec,
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec},
  };
  const mode_t umask_before = ::umask(022);
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path var = dir / "var";
    if (c.existing) {
      fs::create_directory(var);
      fs::permissions(var, *c.existing);
    }
    setup_logging(var);
    EXPECT_EQ(fs::status(var).permissions() & fs::perms::mask, c.expected);
  }
  ::umask(umask_before);
}

std::exception_ptr nested_chain() {
  try {
    try {
      try {
        throw std::runtime_error("connection refused");
      } catch (...) {
        std::throw_with_nested(FileError("cannot read etc/inventory.conf"));
      }
    } catch (...) {
      std::throw_with_nested(HoldraError("configuration unavailable"));
    }
  } catch (...) {
    return std::current_exception();
  }
}

TEST(DescribeException, GivesTypeTextAndNestedCausesOnePerLine) {
  struct Case {
    std::exception_ptr error;
    std::string expected;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom")), "std::runtime_error: boom"},
      {std::make_exception_ptr(FileError("cannot write VERSION")), "holdra::FileError: cannot write VERSION"},
      {nested_chain(),
       "holdra::HoldraError: configuration unavailable\n"
       "  caused by holdra::FileError: cannot read etc/inventory.conf\n"
       "  caused by std::runtime_error: connection refused"},
      {std::make_exception_ptr(42), "unknown error"},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_exception(c.error), c.expected);
}

TEST_F(LoggerTest, PrefixAdapterAndAttachedErrorsWriteTheirLines) {
  start_thread_logging();
  PreFixAdapter action("Action 12", get_logger("software-deployment", true));
  action.info("step {} of {}", 3, 5);
  action.log(LogLevel::ERROR, "script failed", std::runtime_error("exit status 2"));
  get_logger("holdra-agent")->log(LogLevel::ERROR, "Main error", nested_chain());

  const auto deployment = lines_of(var_file("log_software-deployment"));
  ASSERT_EQ(deployment.size(), 3u);
  EXPECT_THAT(deployment[0], ::testing::EndsWith(" - software-deployment - INFO - Action 12 - step 3 of 5"));
  EXPECT_THAT(deployment[1], ::testing::EndsWith(" - software-deployment - ERROR - Action 12 - script failed"));
  EXPECT_EQ(deployment[2], "std::runtime_error: exit status 2");

  const std::string main_file = var_file("log_MainThread");
  EXPECT_THAT(main_file, ::testing::EndsWith(" - holdra-agent - ERROR - Main error\n" +
                                              describe_exception(nested_chain()) + "\n"));
}

TEST_F(LoggerTest, ConcurrentThreadsWriteWholeLinesToSharedHandlers) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  start_thread_logging();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      set_thread_name("worker-" + std::to_string(t));
      start_thread_logging();
      auto log = get_logger("software-deployment", true);
      for (int n = 0; n < kLines; ++n) log->info("worker {} line {}", t, n);
    });
  }
  // Handlers come and go on the main thread while the workers write.
  for (int n = 0; n < 50; ++n) {
    DisableConsoleLogging mute;
    WarningConsoleLogging capture(var() / "data_metering_error.log");
    get_logger("holdra-agent")->warning("main {}", n);
  }
  for (auto& w : workers) w.join();

  const std::regex line_re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - \d+ - worker-(\d) - software-deployment - )"
                           R"(INFO - worker (\d) line \d+$)");
  const auto isolated = lines_of(var_file("log_software-deployment"));
  EXPECT_EQ(isolated.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& l : isolated) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
    EXPECT_EQ(m[1], m[2]);
  }
  for (int t = 0; t < kThreads; ++t) {
    const auto own = lines_of(var_file("log_worker-" + std::to_string(t)));
    EXPECT_EQ(own.size(), static_cast<std::size_t>(kLines));
    for (const auto& l : own) EXPECT_THAT(l, ::testing::HasSubstr(" - worker-" + std::to_string(t) + " - "));
  }
  EXPECT_EQ(lines_of(var_file("data_metering_error.log")).size(), 50u);
}

}  // namespace
}  // namespace holdra
