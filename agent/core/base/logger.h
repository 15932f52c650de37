#pragma once
// Agent-wide logging.
//
// Every record is one line "time - thread id - thread name - logger - LEVEL - message"
// with UTC times and milliseconds. The agent-wide (root) handlers are the console
// (standard output) and one rotating file per long-lived thread (var/log_<thread>),
// each of which only takes the records of its own thread. A logger created with
// an isolated file also writes every record it gets, from any thread, to
// var/log_<logger name>. Named loggers have no level of their own: the agent-wide
// level decides for all of them.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace holdra {

enum class LogLevel : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

std::string_view log_level_name(LogLevel level);
std::optional<LogLevel> log_level_from_name(std::string_view name);

inline constexpr std::size_t LOG_MAX_BYTES = 5 * 1024 * 1024;
inline constexpr std::size_t LOG_BACKUP_COUNT = 5;

class LogSink;

class Logger {
 public:
  explicit Logger(std::string name);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  bool enabled(LogLevel level) const;

  void log(LogLevel level, std::string_view message);
  // The record is followed by the error's description (type, text and nested causes).
  void log(LogLevel level, std::string_view message, const std::exception& error);
  void log(LogLevel level, std::string_view message, const std::exception_ptr& error);

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) { emit(LogLevel::DEBUG, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) { emit(LogLevel::INFO, f, std::forward<A>(a)...); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) { emit(LogLevel::WARNING, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) { emit(LogLevel::ERROR, f, std::forward<A>(a)...); }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) { emit(LogLevel::CRITICAL, f, std::forward<A>(a)...); }

  // Attaches an isolated rotating file (var/log_<name>) to this logger; idempotent.
  // Before setup_logging the file is opened with the first record after it.
  // Throws FileError when the file cannot be opened.
  void attach_isolated_file();

 private:
  template <class... A>
  void emit(LogLevel level, fmt::format_string<A...> f, A&&... a) {
    if (enabled(level)) log(level, fmt::format(f, std::forward<A>(a)...));
  }

  std::shared_ptr<LogSink> isolated_sink();
  std::shared_ptr<LogSink> open_isolated_file();

  std::string name_;
  std::atomic<bool> isolated_wanted_{false};
  std::mutex isolated_mutex_;
  std::uint64_t isolated_generation_ = 0;  // the setup_logging its file belongs to
  std::shared_ptr<LogSink> isolated_;
};

// Once per process, before anything logs to files: creates var_dir and sets the
// agent-wide level to DEBUG (the console handler exists from the start). Safe to
// call again (tests): a later call closes the per-thread files of the previous
// directory (threads call start_thread_logging again) and isolated files move to
// the new directory with their logger's next record. Throws FileError when the
// directory cannot be created.
void setup_logging(const std::filesystem::path& var_dir);
std::filesystem::path log_directory();

// The console handler writes to standard output; one-shot commands move it to
// standard error so that what they print stays clean for scripts.
void set_console_stream(std::FILE* stream);

// The named logger (one object per name for the life of the process).
std::shared_ptr<Logger> get_logger(std::string_view name = "no_name", bool isolated_log_file = false);

// The calling thread's name as it appears in log lines and log file names.
// Threads that never set one are "Thread-<n>"; the process's main thread is
// "MainThread".
void set_thread_name(std::string name);
const std::string& current_thread_name();

// Attaches var/log_<current thread name> for the calling thread's records. A
// second call for a name that already has its file reuses it, so a thread
// restarted under the same name writes each line once. Does nothing before
// setup_logging; throws FileError when the file cannot be opened.
void start_thread_logging();

// Agent-wide level (the configuration's log_level).
void set_root_level(LogLevel level);
LogLevel root_level();

// Writes every message as "<prefix> - <message>".
class PreFixAdapter {
 public:
  PreFixAdapter(std::string prefix, std::shared_ptr<Logger> logger);
  const std::shared_ptr<Logger>& logger() const { return logger_; }
  void log(LogLevel level, std::string_view message);
  void log(LogLevel level, std::string_view message, const std::exception& error);
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) { log(LogLevel::DEBUG, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) { log(LogLevel::INFO, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) { log(LogLevel::WARNING, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) { log(LogLevel::ERROR, fmt::format(f, std::forward<A>(a)...)); }

 private:
  std::string prefix_;
  std::shared_ptr<Logger> logger_;
};

// Scope: raises the console handler to CRITICAL, restores it on exit.
class DisableConsoleLogging {
 public:
  DisableConsoleLogging();
  ~DisableConsoleLogging();
  DisableConsoleLogging(const DisableConsoleLogging&) = delete;
  DisableConsoleLogging& operator=(const DisableConsoleLogging&) = delete;

 private:
  LogLevel previous_;
};

// Scope: appends the message text of the calling thread's WARNING and higher
// records to `path` while it lives. An empty path logs "log_filepath is not set"
// and captures nothing. Throws FileError when `path` cannot be opened.
class WarningConsoleLogging {
 public:
  explicit WarningConsoleLogging(const std::filesystem::path& path);
  ~WarningConsoleLogging();
  WarningConsoleLogging(const WarningConsoleLogging&) = delete;
  WarningConsoleLogging& operator=(const WarningConsoleLogging&) = delete;

 private:
  std::shared_ptr<LogSink> sink_;
};

// Describes an error for a log record: type, text and nested causes, one per line.
std::string describe_exception(const std::exception& error);
std::string describe_exception(const std::exception_ptr& error);

}  // namespace holdra
