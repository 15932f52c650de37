#pragma once
// The handlers behind the logger. One handler object is shared by every thread
// that logs through it; each serialises its own writes.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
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

}  // namespace holdra
