// Own handlers over fmt rather than spdlog's: the records must carry the thread
// name set here and the pthread identifier, per-thread files filter on that name,
// the warning capture writes message text only, and backups are named by
// appending ".N" to the whole file name (names may contain dots).
#include "core/base/logger.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/base/host_files.h"
#include "core/base/log_sink.h"

namespace holdra {

namespace {

using SinkList = std::vector<std::shared_ptr<LogSink>>;

// The agent-wide (root) handlers and the named loggers. Allocated once and never
// destroyed: background threads may still log while the process exits.
struct LogState {
  std::mutex mutex;
  std::filesystem::path var_dir;
  std::uint64_t generation = 0;  // bumped by each setup_logging
  std::shared_ptr<ConsoleSink> console = std::make_shared<ConsoleSink>(stdout);
  // The system's own log (Windows), for warnings and errors; none elsewhere.
  std::shared_ptr<LogSink> system_log = make_system_log_sink();
  std::map<std::string, std::shared_ptr<RotatingFileSink>, std::less<>> thread_files;
  SinkList captures;
  std::shared_ptr<const SinkList> handlers;  // what records go to; replaced, never changed in place
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;

  LogState() { rebuild(); }

  void rebuild() {
    auto list = std::make_shared<SinkList>();
    list->push_back(console);
    if (system_log) list->push_back(system_log);
    for (const auto& [name, sink] : thread_files) list->push_back(sink);
    list->insert(list->end(), captures.begin(), captures.end());
    handlers = std::move(list);
  }
};

LogState& log_state() {
  static LogState* state = new LogState;
  return *state;
}

std::shared_ptr<const SinkList> root_handlers() {
  auto& st = log_state();
  std::lock_guard lock(st.mutex);
  return st.handlers;
}

std::atomic<int> g_root_level{static_cast<int>(LogLevel::DEBUG)};
std::atomic<unsigned> g_thread_counter{0};
// Static initialisation runs on the process's main thread.
const std::thread::id g_main_thread = std::this_thread::get_id();
thread_local std::string t_thread_name;

// pthread_t is an integer on some systems and a pointer on others.
template <class T>
std::uint64_t thread_ident_of(T handle) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<std::uintptr_t>(handle);
  else
    return static_cast<std::uint64_t>(handle);
}

std::uint64_t current_thread_ident() { return thread_ident_of(pthread_self()); }

std::string type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // std::throw_with_nested wraps the thrown type; show the type that was thrown.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  if (name.starts_with(wrapper) && name.ends_with('>'))
    name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  return name;
}

void describe_into(std::string& out, const std::exception& error) {
  out += type_name(error);
  out += ": ";
  out += error.what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    out += "\n  caused by ";
    describe_into(out, cause);
  } catch (...) {
    out += "\n  caused by an unknown error";
  }
}

std::string with_error(std::string_view message, const std::string& description) {
  std::string text(message);
  if (!description.empty()) {
    text += '\n';
    text += description;
  }
  return text;
}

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
  const std::string& thread_name = current_thread_name();
  const std::uint64_t thread_id = current_thread_ident();
  const std::string line = format_log_line(real_clock().now(), thread_id, thread_name, name_, level, message);
  const LogRecord record{level, thread_id, thread_name, name_, message, line};
  if (auto isolated = isolated_sink()) isolated->emit(record);
  const auto handlers = root_handlers();  // keeps the list alive while it is walked
  for (const auto& sink : *handlers) sink->emit(record);
}

void Logger::log(LogLevel level, std::string_view message, const std::exception& error) {
  if (!enabled(level)) return;
  log(level, with_error(message, describe_exception(error)));
}

void Logger::log(LogLevel level, std::string_view message, const std::exception_ptr& error) {
  if (!enabled(level)) return;
  log(level, with_error(message, describe_exception(error)));
}

void Logger::attach_isolated_file() {
  isolated_wanted_.store(true);
  open_isolated_file();
}

std::shared_ptr<LogSink> Logger::open_isolated_file() {
  std::filesystem::path dir;
  std::uint64_t generation = 0;
  {
    auto& st = log_state();
    std::lock_guard lock(st.mutex);
    dir = st.var_dir;
    generation = st.generation;
  }
  std::lock_guard lock(isolated_mutex_);
  if (dir.empty()) return nullptr;  // before set-up; opened on the first record after it
  if (!isolated_ || isolated_generation_ != generation) {
    isolated_.reset();
    isolated_ = std::make_shared<RotatingFileSink>(dir / ("log_" + name_));
    isolated_generation_ = generation;
  }
  return isolated_;
}

std::shared_ptr<LogSink> Logger::isolated_sink() {
  if (!isolated_wanted_.load()) return nullptr;
  try {
    return open_isolated_file();
  } catch (const std::exception&) {
    return nullptr;  // the record still reaches the agent-wide handlers
  }
}

// var/ holds what the agent would not show everyone (logs, documents, state):
// when it has to be made, it is made private.
void setup_logging(const std::filesystem::path& var_dir) {
  create_private_directory(var_dir);
  auto& st = log_state();
  {
    std::lock_guard lock(st.mutex);
    st.var_dir = var_dir;
    ++st.generation;
    for (auto& [name, sink] : st.thread_files) sink->close();
    st.thread_files.clear();
    st.rebuild();
  }
  set_root_level(LogLevel::DEBUG);
}

std::filesystem::path log_directory() {
  auto& st = log_state();
  std::lock_guard lock(st.mutex);
  return st.var_dir;
}

void set_console_stream(std::FILE* stream) { log_state().console->set_stream(stream); }

std::shared_ptr<Logger> get_logger(std::string_view name, bool isolated_log_file) {
  std::shared_ptr<Logger> logger;
  {
    auto& st = log_state();
    std::lock_guard lock(st.mutex);
    auto it = st.loggers.find(name);
    if (it == st.loggers.end())
      it = st.loggers.emplace(std::string(name), std::make_shared<Logger>(std::string(name))).first;
    logger = it->second;
  }
  if (isolated_log_file) logger->attach_isolated_file();
  return logger;
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }

const std::string& current_thread_name() {
  if (t_thread_name.empty()) {
    t_thread_name = std::this_thread::get_id() == g_main_thread
                        ? std::string("MainThread")
                        : "Thread-" + std::to_string(g_thread_counter.fetch_add(1) + 1);
  }
  return t_thread_name;
}

void start_thread_logging() {
  const std::string& name = current_thread_name();
  auto& st = log_state();
  std::lock_guard lock(st.mutex);
  if (st.var_dir.empty() || st.thread_files.contains(name)) return;
  auto sink = std::make_shared<RotatingFileSink>(st.var_dir / ("log_" + name), LOG_MAX_BYTES, LOG_BACKUP_COUNT,
                                                 ThreadLogFilter(name));
  st.thread_files.emplace(name, std::move(sink));
  st.rebuild();
}

void set_root_level(LogLevel level) { g_root_level.store(static_cast<int>(level)); }
LogLevel root_level() { return static_cast<LogLevel>(g_root_level.load()); }

PreFixAdapter::PreFixAdapter(std::string prefix, std::shared_ptr<Logger> logger)
    : prefix_(std::move(prefix)), logger_(std::move(logger)) {}

void PreFixAdapter::log(LogLevel level, std::string_view message) {
  if (!logger_->enabled(level)) return;
  logger_->log(level, prefix_ + " - " + std::string(message));
}

void PreFixAdapter::log(LogLevel level, std::string_view message, const std::exception& error) {
  if (!logger_->enabled(level)) return;
  logger_->log(level, prefix_ + " - " + std::string(message), error);
}

DisableConsoleLogging::DisableConsoleLogging() {
  auto& console = *log_state().console;
  previous_ = console.level();
  console.set_level(LogLevel::CRITICAL);
}

DisableConsoleLogging::~DisableConsoleLogging() { log_state().console->set_level(previous_); }

WarningConsoleLogging::WarningConsoleLogging(const std::filesystem::path& path) {
  if (path.empty()) {
    get_logger("root")->warning("log_filepath is not set");
    return;
  }
  const std::uint64_t thread_id = current_thread_ident();
  sink_ = std::make_shared<MessageFileSink>(
      path, LogLevel::WARNING, [thread_id](const LogRecord& record) { return record.thread_id == thread_id; });
  auto& st = log_state();
  std::lock_guard lock(st.mutex);
  st.captures.push_back(sink_);
  st.rebuild();
}

WarningConsoleLogging::~WarningConsoleLogging() {
  if (!sink_) return;
  {
    auto& st = log_state();
    std::lock_guard lock(st.mutex);
    std::erase(st.captures, sink_);
    st.rebuild();
  }
  sink_->close();
}

std::string describe_exception(const std::exception& error) {
  std::string out;
  describe_into(out, error);
  return out;
}

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe_exception(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace holdra
