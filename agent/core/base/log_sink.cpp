#include "core/base/log_sink.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/host_files.h"

namespace holdra {

std::string format_log_line(Clock::wall_time time, std::uint64_t thread_id, std::string_view thread_name,
                            std::string_view logger_name, LogLevel level, std::string_view message) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock_time{ms - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d} - {} - {} - {} - {} - {}\n",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock_time.hours().count(), clock_time.minutes().count(),
                     clock_time.seconds().count(), clock_time.subseconds().count(), thread_id, thread_name,
                     logger_name, log_level_name(level), message);
}

LogSink::LogSink(LogLevel level, LogFilter filter) : level_(static_cast<int>(level)), filter_(std::move(filter)) {}
LogSink::~LogSink() = default;

void LogSink::emit(const LogRecord& record) {
  if (static_cast<int>(record.level) < level_.load()) return;
  if (filter_ && !filter_(record)) return;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  try {
    write(record);
  } catch (...) {
    // A handler that cannot write must not take the logging thread down.
  }
}

void LogSink::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  try {
    close_locked();
  } catch (...) {
  }
}

ConsoleSink::ConsoleSink(std::FILE* stream) : stream_(stream) {}

void ConsoleSink::set_stream(std::FILE* stream) {
  std::lock_guard lock(mutex());
  stream_ = stream;
}

void ConsoleSink::write(const LogRecord& record) {
  std::fwrite(record.line.data(), 1, record.line.size(), stream_);
  std::fflush(stream_);
}

AppendFile::AppendFile(std::filesystem::path path) : path_(std::move(path)) { reopen(); }
AppendFile::~AppendFile() { close(); }

void AppendFile::reopen() {
  close();
  file_ = open_for_append(path_);
  if (!file_) throw FileError(fmt::format("cannot open log file {}: {}", path_.string(),
                                          std::generic_category().message(errno)));
  std::fseek(file_, 0, SEEK_END);
  const long end = std::ftell(file_);
  size_ = end > 0 ? static_cast<std::uintmax_t>(end) : 0;
}

void AppendFile::write(std::string_view text) {
  if (!file_) return;
  size_ += std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

void AppendFile::close() {
  if (!file_) return;
  std::fclose(file_);  // errors on close are of no use to anyone here
  file_ = nullptr;
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes, std::size_t backup_count,
                                   LogFilter filter)
    : LogSink(LogLevel::DEBUG, std::move(filter)),
      file_(std::move(path)),
      max_bytes_(max_bytes),
      backup_count_(backup_count) {}

void RotatingFileSink::write(const LogRecord& record) {
  if (!file_.is_open()) file_.reopen();
  if (max_bytes_ > 0 && backup_count_ > 0 && file_.size() > 0 && file_.size() + record.line.size() > max_bytes_)
    rotate();
  file_.write(record.line);
}

void RotatingFileSink::rotate() {
  const std::string base = file_.path().string();
  auto backup = [&](std::size_t n) { return std::filesystem::path(base + "." + std::to_string(n)); };
  file_.close();
  std::error_code ec;
  std::filesystem::remove(backup(backup_count_), ec);
  for (std::size_t n = backup_count_ - 1; n >= 1; --n) {
    if (std::filesystem::exists(backup(n), ec)) std::filesystem::rename(backup(n), backup(n + 1), ec);
  }
  std::filesystem::rename(file_.path(), backup(1), ec);
  file_.reopen();
}

MessageFileSink::MessageFileSink(std::filesystem::path path, LogLevel level, LogFilter filter)
    : LogSink(level, std::move(filter)), file_(std::move(path)) {}

void MessageFileSink::write(const LogRecord& record) {
  std::string text(record.message);
  text += '\n';
  file_.write(text);
}

std::optional<SystemLogEntry> system_log_entry(const LogRecord& record) {
  int type = 0;
  switch (record.level) {
    case LogLevel::WARNING: type = SYSTEM_LOG_WARNING; break;
    case LogLevel::ERROR:
    case LogLevel::CRITICAL: type = SYSTEM_LOG_ERROR; break;
    default: return std::nullopt;
  }
  std::string text = fmt::format("{} - {} - {}", record.thread_name, record.logger_name, record.message);
  if (text.size() > SYSTEM_LOG_MAX_TEXT) {
    std::size_t end = SYSTEM_LOG_MAX_TEXT;
    // Back to the first byte of the character that would be split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
  }
  return SystemLogEntry{type, std::move(text)};
}

}  // namespace holdra
