// Interim logger: console only. Files, filters and scopes come with the full logger.
#include "core/base/logger.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/chrono.h>

namespace holdra {

class LogSink {};

namespace {
std::atomic<int> g_root_level{static_cast<int>(LogLevel::DEBUG)};
std::mutex g_mutex;
std::filesystem::path g_var_dir;
std::FILE* g_console = stdout;
thread_local std::string t_thread_name;
}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
  }
  return "INFO";
}

std::optional<LogLevel> log_level_from_name(std::string_view name) {
  for (auto l : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARNING, LogLevel::ERROR, LogLevel::CRITICAL})
    if (log_level_name(l) == name) return l;
  return std::nullopt;
}

Logger::Logger(std::string name) : name_(std::move(name)) {}
Logger::~Logger() = default;
bool Logger::enabled(LogLevel level) const { return static_cast<int>(level) >= g_root_level.load(); }

void Logger::log(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  auto line = fmt::format("{:%Y-%m-%d %H:%M:%S},{:03d} - {} - {} - {} - {} - {}\n",
                          std::chrono::floor<std::chrono::seconds>(now), ms,
                          std::hash<std::thread::id>{}(std::this_thread::get_id()), current_thread_name(), name_,
                          log_level_name(level), message);
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), g_console);
  std::fflush(g_console);
}
void Logger::log(LogLevel level, std::string_view message, const std::exception& error) {
  log(level, std::string(message) + "\n" + describe_exception(error));
}
void Logger::log(LogLevel level, std::string_view message, const std::exception_ptr& error) {
  log(level, std::string(message) + "\n" + describe_exception(error));
}
void Logger::attach_isolated_file() {}

void setup_logging(const std::filesystem::path& var_dir) {
  std::filesystem::create_directories(var_dir);
  std::lock_guard lock(g_mutex);
  g_var_dir = var_dir;
}
void set_console_stream(std::FILE* stream) {
  std::lock_guard lock(g_mutex);
  g_console = stream;
}
std::filesystem::path log_directory() {
  std::lock_guard lock(g_mutex);
  return g_var_dir;
}

std::shared_ptr<Logger> get_logger(std::string_view name, bool isolated_log_file) {
  static std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
  std::lock_guard lock(g_mutex);
  auto it = loggers.find(name);
  if (it == loggers.end()) it = loggers.emplace(std::string(name), std::make_shared<Logger>(std::string(name))).first;
  return it->second;
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }
const std::string& current_thread_name() {
  if (t_thread_name.empty()) t_thread_name = "MainThread";
  return t_thread_name;
}
void start_thread_logging() {}
void set_root_level(LogLevel level) { g_root_level = static_cast<int>(level); }
LogLevel root_level() { return static_cast<LogLevel>(g_root_level.load()); }

PreFixAdapter::PreFixAdapter(std::string prefix, std::shared_ptr<Logger> logger)
    : prefix_(std::move(prefix)), logger_(std::move(logger)) {}
void PreFixAdapter::log(LogLevel level, std::string_view message) {
  logger_->log(level, prefix_ + " - " + std::string(message));
}
void PreFixAdapter::log(LogLevel level, std::string_view message, const std::exception& error) {
  logger_->log(level, prefix_ + " - " + std::string(message), error);
}

DisableConsoleLogging::DisableConsoleLogging() : previous_(LogLevel::DEBUG) {}
DisableConsoleLogging::~DisableConsoleLogging() = default;
WarningConsoleLogging::WarningConsoleLogging(const std::filesystem::path&) {}
WarningConsoleLogging::~WarningConsoleLogging() = default;

std::string describe_exception(const std::exception& error) { return error.what(); }
std::string describe_exception(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe_exception(e);
  } catch (...) {
    return "unknown error";
  }
  return "";
}

}  // namespace holdra
