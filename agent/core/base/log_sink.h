#pragma once
// The handlers behind the logger. One handler object is shared by every thread
// that logs through it; each serialises its own writes.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/logger.h"

namespace holdra {

// One record as the handlers see it. `message` already carries the error
// description when one was attached; `line` is the full formatted line.
struct LogRecord {
  LogLevel level = LogLevel::INFO;
  std::uint64_t thread_id = 0;
  std::string_view thread_name;
  std::string_view logger_name;
  std::string_view message;
  std::string_view line;
};

// "YYYY-MM-DD HH:MM:SS,mmm - <thread id> - <thread name> - <logger> - <LEVEL> - <message>\n", UTC.
std::string format_log_line(Clock::wall_time time, std::uint64_t thread_id, std::string_view thread_name,
                            std::string_view logger_name, LogLevel level, std::string_view message);

// Passes the records of the thread with this name, whichever logger wrote them.
class ThreadLogFilter {
 public:
  explicit ThreadLogFilter(std::string thread_name) : thread_name_(std::move(thread_name)) {}
  bool operator()(const LogRecord& record) const { return record.thread_name == thread_name_; }

 private:
  std::string thread_name_;
};

using LogFilter = std::function<bool(const LogRecord&)>;

class LogSink {
 public:
  explicit LogSink(LogLevel level = LogLevel::DEBUG, LogFilter filter = {});
  virtual ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  void set_level(LogLevel level) { level_.store(static_cast<int>(level)); }
  LogLevel level() const { return static_cast<LogLevel>(level_.load()); }

  // Writes the record when it passes the level and the filter. Never throws.
  void emit(const LogRecord& record);
  // Flushes and releases the destination; later records are dropped.
  void close();

 protected:
  // The handler's lock, for subclasses that change their destination.
  std::mutex& mutex() { return mutex_; }
  // Called with the handler's lock held.
  virtual void write(const LogRecord& record) = 0;
  virtual void close_locked() {}

 private:
  std::atomic<int> level_;
  const LogFilter filter_;
  std::mutex mutex_;
  bool closed_ = false;
};

// Standard output (or whichever stream the console was moved to).
class ConsoleSink final : public LogSink {
 public:
  explicit ConsoleSink(std::FILE* stream);
  void set_stream(std::FILE* stream);

 protected:
  void write(const LogRecord& record) override;

 private:
  std::FILE* stream_;
};

// A file opened for appending, flushed after each write. Throws FileError when
// it cannot be opened.
class AppendFile {
 public:
  explicit AppendFile(std::filesystem::path path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uintmax_t size() const { return size_; }
  bool is_open() const { return file_ != nullptr; }
  void write(std::string_view text);
  void reopen();  // throws FileError
  void close();

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

// Full lines into `path`; when a line would take the file past `max_bytes`, the
// file becomes <path>.1, older copies shift up to <path>.<backup_count>, and the
// copy that would go beyond is deleted.
class RotatingFileSink final : public LogSink {
 public:
  explicit RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes = LOG_MAX_BYTES,
                            std::size_t backup_count = LOG_BACKUP_COUNT, LogFilter filter = {});
  const std::filesystem::path& path() const { return file_.path(); }

 protected:
  void write(const LogRecord& record) override;
  void close_locked() override { file_.close(); }

 private:
  void rotate();

  AppendFile file_;
  const std::uintmax_t max_bytes_;
  const std::size_t backup_count_;
};

// The message text only (no time, thread or level), appended to `path`.
class MessageFileSink final : public LogSink {
 public:
  MessageFileSink(std::filesystem::path path, LogLevel level, LogFilter filter);

 protected:
  void write(const LogRecord& record) override;
  void close_locked() override { file_.close(); }

 private:
  AppendFile file_;
};

// One entry of the system's own log (the Windows event log): the agent's
// warnings and errors, as "<thread name> - <logger> - <message>" (the time and
// the level are the entry's own). `type` is the event type of that log: 1 an
// error (ERROR and CRITICAL records), 2 a warning. Nothing for other levels.
// The text is cut, at a character boundary, to SYSTEM_LOG_MAX_TEXT bytes: the
// longest text one entry takes (in UTF-16 units, never more than UTF-8 bytes).
struct SystemLogEntry {
  int type = 0;
  std::string text;
};
inline constexpr int SYSTEM_LOG_ERROR = 1;
inline constexpr int SYSTEM_LOG_WARNING = 2;
inline constexpr std::size_t SYSTEM_LOG_MAX_TEXT = 31839;
std::optional<SystemLogEntry> system_log_entry(const LogRecord& record);

// The handler that writes the agent's warnings and errors to the system's own
// log as well, under the event source EVENT_LOG_SOURCE; none where the agent
// keeps its files alone. It stays quiet when that log cannot be written:
// the files and the console still have every record. (Host file.)
std::shared_ptr<LogSink> make_system_log_sink();

}  // namespace holdra
